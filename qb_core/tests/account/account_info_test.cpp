/*
 * Checks how a JSON answer becomes an AccountInfo, how that value survives its cache form, and how
 * an update address is chosen from it. Most tests pass a small JSON text through `api` and compare
 * single members, so a row stands for one parsing rule. Reading an answer is tolerant: in these
 * rows a member of the wrong kind becomes a default or an empty optional. Reading a cache is
 * tolerant too, except for the members whose bad values raise AccountCacheError. The answers share
 * the fixed check time kAt, which lets the round trip compare times exactly.
 */
#include "qb_core/account/account_info.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/account/json_int.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// parse throws on malformed text and as_object on any other kind of value, so a slip in a test's
// JSON ends the test with an exception instead of passing as a default.
boost::json::object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

// The fraction goes down to single microseconds on purpose: a cache that kept milliseconds would
// bring back .123 and fail the round trip.
const AccountInfo::Time kAt = AccountInfo::Time(sys_days(2026y / March / 7) + 10h + 5min + 123456us);

AccountInfo api(std::string_view text) { return AccountInfo::fromApi(obj(text), kAt); }

// Case and blanks count: "active" and "Active " are both unknown, as are a number and a missing
// member.
TEST(AccountInfo, StatusTextsAreMatchedWhole) {
  struct Case {
    const char* status;
    AccountStatus expected;
  } cases[] = {
      {R"("Active")", AccountStatus::active},
      {R"("Near Expiration")", AccountStatus::nearExpiration},
      {R"("Expired")", AccountStatus::expired},
      {R"("Inactive account")", AccountStatus::inactive},
      {R"("active")", AccountStatus::unknown},
      {R"("Active ")", AccountStatus::unknown},
      {"1", AccountStatus::unknown},
  };
  // The status texts carry their own JSON quotes, so the row "1" yields {"status":1}, a number,
  // and not the text "1".
  for (const auto& c : cases)
    EXPECT_EQ(api(std::string(R"({"status":)") + c.status + "}").status, c.expected) << c.status;
  EXPECT_EQ(api("{}").status, AccountStatus::unknown);
  EXPECT_EQ(toString(AccountStatus::nearExpiration), "AccountStatus.nearExpiration");
}

TEST(AccountInfo, NumbersOfTheAnswer) {
  EXPECT_EQ(api(R"({"sessions": "3"})").sessions, 3);
  EXPECT_EQ(api(R"({"sessions": 4})").sessions, 4);
  // A fraction makes the session count fall back to 0, whereas the plan speed below cuts 250.9
  // down to 250.
  EXPECT_EQ(api(R"({"sessions": 2.7})").sessions, 0);
  EXPECT_EQ(api(R"({"sessions": "x"})").sessions, 0);
  EXPECT_EQ(api("{}").sessions, 0);

  // A plan figure has to be positive: "0" and -1 both give no value at all, while an unreadable
  // session count gives 0.
  EXPECT_EQ(api(R"({"plan_mbps_down": "0"})").planMbpsDown, std::nullopt);
  EXPECT_EQ(api(R"({"plan_mbps_down": 250.9})").planMbpsDown, 250);
  EXPECT_EQ(api(R"({"plan_devices": "5"})").planDevices, 5);
  EXPECT_EQ(api(R"({"plan_devices": -1})").planDevices, std::nullopt);

  // A number is accepted for the revision and kept as text; an empty text or a boolean gives none.
  EXPECT_EQ(api(R"({"servers_rev": 17})").serversRev, "17");
  EXPECT_EQ(api(R"({"servers_rev": ""})").serversRev, std::nullopt);
  EXPECT_EQ(api(R"({"servers_rev": "r9"})").serversRev, "r9");
  EXPECT_EQ(api(R"({"servers_rev": true})").serversRev, std::nullopt);
  // Logged and compared with the directory's: a short printable token only.
  EXPECT_EQ(api(R"({"servers_rev": "r9\n2026-01-01T00:00:00.000Z app start"})").serversRev, std::nullopt);
  EXPECT_EQ(api(R"({"servers_rev": "r 9"})").serversRev, std::nullopt);
  // The bound is 64 characters. A longer revision is dropped whole, not cut, so a shortened one
  // can never be mistaken for a match.
  EXPECT_EQ(api("{\"servers_rev\": \"" + std::string(65, '7') + "\"}").serversRev, std::nullopt);
  EXPECT_EQ(api("{\"servers_rev\": \"" + std::string(64, '7') + "\"}").serversRev, std::string(64, '7'));
}

// Fractions are cut toward zero (-2.9 gives -2) and magnitudes above 9007199254740992, which is 2
// to the 53rd, are refused. Up to there a double holds each integer exactly; one more would
// already be rounded.
TEST(AccountInfo, JsonIntReadsNumbersAndDecimalTexts) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"12", 12},
      {"-3", -3},
      {"2.9", 2},
      {"-2.9", -2},
      {"\"42\"", 42},
      {"\"12a\"", {}},
      {"\"\"", {}},
      {"1e300", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
      {"9007199254740992", 9007199254740992},
      {"9007199254740993", {}},
      {"\"-9007199254740993\"", {}},
  };
  for (const auto& c : cases) {
    // jsonInt takes a pointer, so the parsed value needs a name that lives through the call.
    auto v = boost::json::parse(c.json);
    EXPECT_EQ(jsonInt(&v), c.expected) << c.json;
  }
  // A null pointer reads like an unreadable value, so a lookup that found nothing can be passed on
  // unchecked.
  EXPECT_EQ(jsonInt(nullptr), std::nullopt);
}

// Entries are trimmed and lowered before they enter the set, so "  WSS_CDN " and "wss_cdn" become
// one. The number, the blank texts and the 34-character name are skipped without spoiling the
// rest.
TEST(AccountInfo, FeaturesAreCleanedAndCapped) {
  auto info =
      api(R"({"features": ["  WSS_CDN ", "wss_cdn", 5, "", "   ", "x123456789012345678901234567890123"]})");
  EXPECT_EQ(info.features, std::set<std::string>{"wss_cdn"});
  EXPECT_TRUE(info.hasFeature("wss_cdn"));
  // hasFeature does not lower its argument; callers have to ask with the lower-case name.
  EXPECT_FALSE(info.hasFeature("WSS_CDN"));

  boost::json::array forty;
  // Starting at 100 keeps the names equally long, so list order and sorted order agree: the first
  // 32 of f100 to f139 are f100 to f131 either way.
  for (int i = 0; i < 40; ++i) forty.emplace_back("f" + std::to_string(100 + i));
  boost::json::value list = forty;
  auto kept = AccountInfo::parseFeatures(&list);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_TRUE(kept.count("f100"));
  EXPECT_TRUE(kept.count("f131"));
  EXPECT_FALSE(kept.count("f132"));
  // A bare text is not treated as a list of one.
  boost::json::value notAList = "wss_cdn";
  EXPECT_TRUE(AccountInfo::parseFeatures(&notAList).empty());
}

// The form is month, day and year, parted by runs of blanks, with later words ignored. The month
// must be the three-letter name in its exact case. The day is checked against 1 to 31 and not
// against the month, so Feb 30 2026 passes and, February having 28 days, lands on March 2.
TEST(AccountInfo, ExpirationTexts) {
  using ymd = year_month_day;
  struct Case {
    const char* text;
    std::optional<ymd> expected;
  } cases[] = {
      {"Mar 7 2026", ymd(2026y / March / 7)},
      {"  Dec   31   2025  extra", ymd(2025y / December / 31)},
      {"Feb 30 2026", ymd(2026y / March / 2)},  // rolls over
      {"Mar 7, 2026", std::nullopt},
      {"2026-03-07", std::nullopt},
      {"mar 7 2026", std::nullopt},
      {"March 7 2026", std::nullopt},
      {"Mar 0 2026", std::nullopt},
      {"Mar 32 2026", std::nullopt},
      {"Mar 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountInfo::parseExpiration(c.text), c.expected) << c.text;

  auto info = api(R"({"expiration": "Mar 7 2026"})");
  EXPECT_EQ(info.expirationRaw, "Mar 7 2026");
  EXPECT_EQ(info.expiration, ymd(2026y / March / 7));
  EXPECT_EQ(api("{}").expirationRaw, "");
  EXPECT_EQ(api("{}").expiration, std::nullopt);
  // The raw text is kept even where the member was a number.
  EXPECT_EQ(api(R"({"expiration": 20260307})").expirationRaw, "20260307");
}

TEST(AccountInfo, UpdateAndPlanMembers) {
  auto info = api(R"({"update": "yes", "updateurl": "https://x.example/get", "update_store": "",
                      "plan_name": "Family", "speed_policy": {}, "support_upload": {"v": 2}})");
  EXPECT_TRUE(info.updateAvailable);
  EXPECT_EQ(info.updateUrl, "https://x.example/get");
  EXPECT_EQ(info.updateStore, std::nullopt);
  EXPECT_EQ(info.planName, "Family");
  // An empty object is enough for a speed policy to be present, while the upload capability is
  // dropped for its version 2.
  EXPECT_TRUE(info.speedPolicy);
  EXPECT_FALSE(info.supportUpload);
  EXPECT_FALSE(api(R"({"update": "YES"})").updateAvailable);
  EXPECT_FALSE(api("{}").speedPolicy);
}

TEST(AccountInfo, CacheRoundTripKeepsEveryField) {
  auto info = api(R"({"status": "Near Expiration", "expiration": "Mar 7 2026", "sessions": 2,
      "update": "yes", "updateurl": "https://x.example/get", "update_store": "store://x",
      "servers_rev": "r12", "features": ["wss_cdn", "beta"], "plan_name": "Family",
      "plan_mbps_down": 300, "plan_devices": 5,
      "speed_policy": {"source": "radreply", "revision": "0123456789abcdef"},
      "support_upload": {"v": 1, "max_bytes": 5000000, "note_max": 200, "terms": " t1 "}})");
  auto cache = info.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : cache) keys.emplace_back(kv.key());
  // A boost::json object iterates in insertion order, so this fixes the order of the keys as well
  // as their names. There is no key for the parsed expiration date.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "expirationRaw", "sessions", "updateAvailable", "updateUrl",
                                      "updateStore", "checkedAt", "serversRev", "features", "planName",
                                      "planMbpsDown", "planDevices", "speedPolicy", "supportUpload"}));
  // The features come out of a std::set, hence sorted, although the answer listed "beta" last.
  EXPECT_EQ(json::write(cache["features"]), R"(["beta","wss_cdn"])");

  // Going through text and back also covers what writing and parsing do to the values.
  auto back = AccountInfo::fromJson(boost::json::parse(json::write(cache)).as_object());
  EXPECT_EQ(back.status, info.status);
  EXPECT_EQ(back.expirationRaw, info.expirationRaw);
  // The cache holds just expirationRaw, so fromJson has to parse the date again.
  EXPECT_EQ(back.expiration, year_month_day(2026y / March / 7));
  EXPECT_EQ(back.sessions, 2);
  EXPECT_TRUE(back.updateAvailable);
  EXPECT_EQ(back.updateUrl, info.updateUrl);
  EXPECT_EQ(back.updateStore, "store://x");
  EXPECT_EQ(back.checkedAt, kAt);  // microseconds survive
  EXPECT_EQ(back.serversRev, "r12");
  EXPECT_EQ(back.features, info.features);
  EXPECT_EQ(back.planName, "Family");
  EXPECT_EQ(back.planMbpsDown, 300);
  EXPECT_EQ(back.planDevices, 5);
  EXPECT_EQ(back.speedPolicy, info.speedPolicy);
  ASSERT_TRUE(back.supportUpload);
  EXPECT_EQ(back.supportUpload, info.supportUpload);
  EXPECT_EQ(back.supportUpload->terms, "t1");

  // A minimal account writes null for the update address and leaves the rest out.
  auto bare = api("{}").toJson();
  EXPECT_TRUE(bare["updateUrl"].is_null());
  EXPECT_FALSE(bare.contains("features"));
  EXPECT_FALSE(bare.contains("speedPolicy"));
}

TEST(AccountInfo, CachesThatCannotBeRead) {
  // Each case below copies this good cache and spoils one member, so a throw can be traced to that
  // member.
  auto good = api("{}").toJson();
  auto without = good;
  without.erase("checkedAt");
  EXPECT_THROW(AccountInfo::fromJson(without), AccountCacheError);
  auto badTime = good;
  badTime["checkedAt"] = "yesterday";
  EXPECT_THROW(AccountInfo::fromJson(badTime), AccountCacheError);
  auto badRaw = good;
  badRaw["expirationRaw"] = 5;
  EXPECT_THROW(AccountInfo::fromJson(badRaw), AccountCacheError);
  auto badUrl = good;
  badUrl["updateUrl"] = true;
  EXPECT_THROW(AccountInfo::fromJson(badUrl), AccountCacheError);
  // Other members of the wrong kind only read as their defaults.
  auto lenient = good;
  lenient["status"] = "bogus";
  lenient["sessions"] = "many";
  lenient["updateStore"] = 3;
  // The rule that plan figures are positive holds for caches too.
  lenient["planDevices"] = "0";
  auto read = AccountInfo::fromJson(lenient);
  EXPECT_EQ(read.status, AccountStatus::unknown);
  EXPECT_EQ(read.sessions, 0);
  EXPECT_EQ(read.updateStore, std::nullopt);
  EXPECT_EQ(read.planDevices, std::nullopt);
  // A zoned ISO time reads as well.
  auto zoned = good;
  zoned["checkedAt"] = "2026-03-07T10:00:00.000Z";
  EXPECT_EQ(AccountInfo::fromJson(zoned).checkedAt, AccountInfo::Time(sys_days(2026y / March / 7) + 10h));
}

TEST(AccountInfo, UpdateTargetOnTheDesktop) {
  // Sets the members directly, without the parser, so that blanks and odd addresses reach
  // updateTargetFor as written.
  auto withUrl = [](const char* url, bool available = true) {
    AccountInfo a;
    a.updateAvailable = available;
    a.updateUrl = url;
    return a;
  };
  auto https = withUrl("  https://get.example/linux  ");
  auto t = updateTargetFor(&https, "linux", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->uris, std::vector<std::string>{"https://get.example/linux"});
  EXPECT_FALSE(t->store);
  EXPECT_EQ(t->toString(), "UpdateTarget([https://get.example/linux], store: false)");

  // Refused in turn: another scheme, an empty host, a mail address, a good address with no update
  // announced, blanks, and text that is no URI.
  for (const auto& a : {withUrl("ftp://get.example/x"), withUrl("https:///nohost"), withUrl("mailto:x@y"),
                        withUrl("https://get.example/", false), withUrl("   "), withUrl("not a uri")})
    EXPECT_FALSE(updateTargetFor(&a, "linux", false)) << *a.updateUrl;
  EXPECT_FALSE(updateTargetFor(nullptr, "linux", false));
  // The address that worked above gives nothing here, so a good address alone does not decide.
  EXPECT_FALSE(updateTargetFor(&https, "android", true));
}

// One bad member drops the whole capability: the version must be 1, the size positive and the
// terms not blank. Numbers may come as decimal texts.
TEST(SupportUploadCap, ReadsOnlyAValidCapability) {
  auto cap = [](std::string_view text) { return SupportUploadCap::fromApi(boost::json::parse(text)); };
  EXPECT_FALSE(cap(R"({"v": 2, "max_bytes": 10, "terms": "t"})"));
  EXPECT_FALSE(cap(R"({"v": 1, "max_bytes": 0, "terms": "t"})"));
  EXPECT_FALSE(cap(R"({"v": 1, "max_bytes": 10, "terms": "  "})"));
  EXPECT_FALSE(cap(R"([1])"));
  auto whole = cap(R"({"v": "1", "max_bytes": "2048", "terms": " v3 "})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->maxBytes, 2048);
  // A missing note limit becomes 1000, and so does a negative one below; 0 is a valid limit and is
  // kept.
  EXPECT_EQ(whole->noteMax, 1000);
  EXPECT_EQ(whole->terms, "v3");
  EXPECT_EQ(cap(R"({"v": 1, "max_bytes": 2048.0, "note_max": -1, "terms": "v3"})")->noteMax, 1000);
  EXPECT_EQ(json::write(cap(R"({"v": 1, "max_bytes": 9, "note_max": 0, "terms": "a"})")->toJson()),
            R"({"v":1,"max_bytes":9,"note_max":0,"terms":"a"})");
  auto other = *whole;
  other.terms = "v4";
  EXPECT_NE(other, *whole);
}

}  // namespace
}  // namespace qb
