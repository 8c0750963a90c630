/*
 * Checks how state data is made fit for a support report: JSON is sanitized by key, network
 * prefixes become salted tags, settings are written without the proxy's address or user, and the
 * automatic journal is read page by page. Sanitizing drops identity keys, masks values whose key
 * looks secret and tags publicPrefix, going down through objects and lists. The journal tests feed
 * a scripted reader to supportJournalState, which asks for the next page with a cursor made from
 * the last entry it got.
 */
#include "qb_core/support/support_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>

#include "qb_core/support/support_settings.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A salt of one repeated byte gives the same tags on each run, unlike supportNewNetSalt().
SupportNetSalt saltOf(std::uint8_t b) {
  SupportNetSalt s{};
  s.fill(b);
  return s;
}

// Parses, sanitizes and writes the JSON back as text, so the order of the members is compared too.
std::string sanitized(std::string_view json, const SupportNetSalt& salt = saltOf(7)) {
  return bj::serialize(supportSanitizeJson(bj::parse(json), salt));
}

TEST(SupportSanitize, IdentityKeysDroppedWhateverTheirCase) {
  // Every identity key, in several letter cases, at any depth.
  const char* keys[] = {"accountScope", "proxyHostPort", "proxyUser", "proxyHost", "proxy_host",
                        "proxy_user",   "user",          "username",  "email",     "password",
                        "parola",       "Password",      "PASSWORD",  "UserName",  "Email",
                        "ACCOUNTSCOPE", "Proxy_Host",    "Parola"};
  for (const char* key : keys) {
    // The key stands first at both levels, and the rest must keep its order. Removing it with
    // boost::json's plain erase would move the last member into the gap and put "a" before "list".
    bj::object inner{{key, "x"}, {"keep", 1}};
    bj::object outer{{key, "y"}, {"list", bj::array{inner}}, {"a", true}};
    EXPECT_EQ(bj::serialize(supportSanitizeJson(outer, saltOf(1))), R"({"list":[{"keep":1}],"a":true})")
        << key;
  }
  // Near misses stay.
  EXPECT_EQ(sanitized(R"({"users":2,"user_count":3,"mail":"m"})"),
            R"({"users":2,"user_count":3,"mail":"m"})");
}

TEST(SupportSanitize, SecretLookingValuesMaskedFlagsKept) {
  // The key alone decides, so a number and a whole object are masked like a text. Booleans and
  // null stay, since they just say whether something is set.
  EXPECT_EQ(
      sanitized(R"({"proxyPassword":"hunter2","authToken":"abc","apiKey":7,"client_secret":{"a":1},)"
                R"("hasPassword":true,"tokenCache":null,"proxy_auth":true,"mode":"manual"})"),
      R"({"proxyPassword":"<omitted>","authToken":"<omitted>","apiKey":"<omitted>",)"
      R"("client_secret":"<omitted>","hasPassword":true,"tokenCache":null,"proxy_auth":true,"mode":"manual"})");
}

TEST(SupportSanitize, PublicPrefixTaggedOnlyWhenText) {
  auto salt = saltOf(3);
  auto out =
      supportSanitizeJson(bj::parse(R"({"publicPrefix":"203.0.113.0/24","user":"u","Password":"p"})"), salt);
  const auto& map = out.as_object();
  // Just the prefix is left: user and Password are dropped, not masked.
  ASSERT_EQ(map.size(), 1u);
  std::string tag(map.at("publicPrefix").as_string());
  // The tag holds a 32-bit number, at most 4294967295, hence one to ten digits.
  EXPECT_TRUE(std::regex_match(tag, std::regex("net [0-9]{1,10}"))) << tag;
  EXPECT_EQ(tag, supportNetTag("203.0.113.0/24", salt));
  // Not a text: sanitized like any other value.
  EXPECT_EQ(sanitized(R"({"publicPrefix":null})"), R"({"publicPrefix":null})");
  EXPECT_EQ(sanitized(R"({"publicPrefix":5})"), R"({"publicPrefix":5})");
  // An object under publicPrefix is not tagged as a whole but sanitized inside: the inner text
  // gets its tag and the email is dropped.
  EXPECT_EQ(sanitized(R"({"publicPrefix":{"publicPrefix":"x","email":"e"}})"),
            R"({"publicPrefix":{"publicPrefix":")" + supportNetTag("x", saltOf(7)) + R"("}})");
  // Scalars and lists pass through.
  EXPECT_EQ(sanitized(R"([1,"a",null,false])"), R"([1,"a",null,false])");
}

TEST(SupportSanitize, TagsAgreeWithinACollectionAndDifferAcross) {
  auto salt = saltOf(0x0b);
  EXPECT_EQ(supportNetTag("a", salt), supportNetTag("a", salt));
  EXPECT_NE(supportNetTag("a", salt), supportNetTag("b", salt));
  auto history = bj::parse(R"([{"publicPrefix":"198.51.100.0/24"},{"publicPrefix":"198.51.100.0/24"}])");
  // One salt for the whole history keeps equal prefixes equal, so a reader can see that the
  // network stayed the same without learning which one it was.
  auto once = supportSanitizeJson(history, supportNewNetSalt());
  EXPECT_EQ(once.as_array()[0], once.as_array()[1]);
  auto twice = supportSanitizeJson(history, supportNewNetSalt());
  // A new salt gives new tags, so two reports cannot be matched by them. Two 32-bit tags could
  // agree by chance, but just about once in four billion runs.
  EXPECT_NE(once.as_array()[0], twice.as_array()[0]);
  EXPECT_NE(supportNewNetSalt(), supportNewNetSalt());
}

TEST(SupportSanitize, TagIsTheDigestsFirstFourBytes) {
  // HMAC-SHA-256 of "what do ya want for nothing?" keyed "Jefe" padded with zeros to 32 bytes equals
  // the one keyed "Jefe" (HMAC pads keys with zeros): 5bdcc146... (RFC 4231, test case 2).
  SupportNetSalt jefe{};
  // The other 28 bytes of the salt stay zero, which is the padding the published test vector
  // needs.
  jefe[0] = 'J';
  jefe[1] = 'e';
  jefe[2] = 'f';
  jefe[3] = 'e';
  // The four bytes are read with the first as the highest: 5b dc c1 46 gives 1541194054, so the
  // tag is "net 1541194054".
  EXPECT_EQ(supportNetTag("what do ya want for nothing?", jefe), "net " + std::to_string(0x5bdcc146u));
}

// The three parameters are the ones that decide proxy_mode and proxy_auth; the rest has fixed
// values that the tests can look for.
SupportSettingsView settingsWith(std::string proxy, std::string user, bool detect) {
  SupportSettingsView s;
  s.server = "auto";
  s.killSwitch = true;
  s.proxyHostPort = std::move(proxy);
  s.proxyUser = std::move(user);
  s.proxyAutoDetect = detect;
  s.localeCode = "ro";
  s.manualPorts = {443, 992};
  s.manualTransports = {"tcp", "rudp"};
  return s;
}

TEST(SupportSettings, KeysInOrderWithoutTheProxyAddressOrUser) {
  auto s = settingsWith("proxy.example:3128", "alice", true);
  std::string text = bj::serialize(supportSettingsJson(s, true));
  // Searches the whole text rather than single keys, so the address or the user would be found
  // under any key.
  EXPECT_EQ(text.find("proxy.example"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& e : supportSettingsJson(s, true)) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "killSwitch", "publicDns", "autoConnect", "proxy_mode",
                                            "proxy_auth", "proxy_fallback_direct", "proxyAutoDetect",
                                            "localeCode", "autoTuning", "manualTuning", "manualMtuSet",
                                            "manualPorts", "manualTransports", "manualWssCdn"}));
  auto map = supportSettingsJson(s, true);
  EXPECT_EQ(map.at("proxy_mode"), "manual");
  EXPECT_EQ(map.at("proxy_auth"), true);
  EXPECT_EQ(map.at("manualTuning"), s.manualTuning.toMap());
  EXPECT_EQ(bj::serialize(map.at("manualPorts")), "[443,992]");
  // An unset locale is written as null and keeps its key, so the list of keys does not depend on
  // the values.
  s.localeCode.reset();
  EXPECT_TRUE(supportSettingsJson(s, true).at("localeCode").is_null());
  EXPECT_EQ(supportSettingPolicyText(SupportSettingPolicy::deny), "SupportSettingPolicy.deny");
  EXPECT_EQ(supportSettingsPolicy().size(), 15u);
}

TEST(SupportSettings, ProxyMode) {
  // An address that is not blank gives manual. Otherwise the mode is auto if detection is on and
  // this is a desktop, and off in the other cases; the third row has detection on but no desktop.
  // proxy_auth follows the user alone and can be true while the mode is off, as in the last row.
  struct Case {
    std::string proxy;
    std::string user;
    bool detect;
    bool desktop;
    const char* mode;
    bool auth;
  } cases[] = {
      {"h:1", "u", false, true, "manual", true}, {"  \t", "", true, true, "auto", false},
      {"", "", true, false, "off", false},       {"", "", false, true, "off", false},
      {"", "u", false, true, "off", true},
  };
  for (const auto& c : cases) {
    auto map = supportSettingsJson(settingsWith(c.proxy, c.user, c.detect), c.desktop);
    EXPECT_EQ(map.at("proxy_mode"), c.mode) << c.proxy;
    EXPECT_EQ(map.at("proxy_auth"), c.auth) << c.proxy;
  }
}

// The time follows from the number, so observations with different seq differ in both fields.
AutoObservation observation(std::int64_t seq) {
  AutoObservation o;
  o.hostEpoch = "e1";
  o.seq = seq;
  o.observedAtMs = 1000 * seq;
  return o;
}

// A journal of `pages` pages of three entries; `more` on every page but the last
// (or on all of them when endless).
struct FakeJournal {
  // With 0 pages the first request already gets nothing.
  int pages = 3;
  bool endless = false;
  bool appGroupOnSecond = false;
  int requests = 0;
  // The cursors as they came in, first request first; the page served does not depend on them, so
  // the tests have to check them here.
  std::vector<std::optional<AutoJournalCursor>> cursors;

  // The returned reader points back to this journal, which must live until the read is done.
  SupportJournalReader reader() {
    return
        [this](std::optional<AutoJournalCursor> after) -> asio::awaitable<std::optional<SupportJournalPage>> {
          cursors.push_back(after);
          // Counts requests from 0, so the page number follows from the calls and not from the
          // cursor.
          int page = requests++;
          if (page >= pages && !endless) co_return std::nullopt;
          SupportJournalPage p;
          p.page.hostEpoch = "e1";
          // Numbers run on over the pages: page 0 has 1 to 3, page 1 has 4 to 6.
          for (int i = 0; i < 3; ++i) p.page.entries.push_back(observation(page * 3 + i + 1));
          // With three pages, pages 0 and 1 say more and page 2 does not, as 2 + 1 < 3 is false.
          p.page.more = endless || page + 1 < pages;
          p.fromAppGroup = appGroupOnSecond && page == 1;
          co_return p;
        };
  }
};

SupportStateResult journalOf(SupportJournalReader reader) {
  asio::io_context io;
  return testing::runFor(io, supportJournalState(std::move(reader)), 10s);
}

// The journal comes either as plain JSON or as JSON with a note, and the entries sit in the same
// place in both.
std::size_t entriesOf(const SupportStateResult& r) {
  if (auto* noted = std::get_if<SupportStateNoted>(&r)) return noted->json.at("entries").as_array().size();
  return std::get<bj::value>(r).as_object().at("entries").as_array().size();
}

TEST(SupportJournal, PagesFollowTheCursorUntilNoMore) {
  FakeJournal j;
  auto r = journalOf(j.reader());
  // Three pages of three entries. The cursors below are 3 and 6, the last seq of the page before,
  // so no entry is read twice or skipped.
  EXPECT_EQ(entriesOf(r), 9u);
  EXPECT_EQ(j.requests, 3);
  ASSERT_EQ(j.cursors.size(), 3u);
  EXPECT_FALSE(j.cursors[0]);
  EXPECT_EQ(j.cursors[1], (AutoJournalCursor{"e1", 3}));
  EXPECT_EQ(j.cursors[2], (AutoJournalCursor{"e1", 6}));
  EXPECT_TRUE(std::holds_alternative<bj::value>(r));
  EXPECT_EQ(std::get<bj::value>(r).at("entries").as_array()[0], observation(1).toMap());
}

TEST(SupportJournal, AtMostTwentyPagesAndTheAppGroupNoteSticks) {
  FakeJournal j;
  j.endless = true;
  j.appGroupOnSecond = true;
  auto r = journalOf(j.reader());
  // The reader says more each time, so just the limit ends the read: 20 pages of 3 entries make
  // 60. The app group flag is set on the second page alone, yet the note must be on the final
  // result.
  EXPECT_EQ(j.requests, 20);
  ASSERT_TRUE(std::holds_alternative<SupportStateNoted>(r));
  EXPECT_EQ(std::get<SupportStateNoted>(r).note, kSupportAppGroupJournalNote);
  EXPECT_EQ(entriesOf(r), 60u);
}

TEST(SupportJournal, NoFirstPageNoEntriesAndAnEmptyPageThatSaysMore) {
  FakeJournal none;
  none.pages = 0;
  try {
    journalOf(none.reader());
    // Reached just if nothing was thrown; without it a normal return would pass unnoticed.
    ADD_FAILURE() << "no first page must fail";
  } catch (const SupportStateAbsent& e) {
    EXPECT_EQ(e.reason(), SupportMissingReason::notRunning);
  }
  // A later missing page only stops the read.
  FakeJournal two;
  two.pages = 1;
  two.endless = false;
  auto reader =
      [&two](std::optional<AutoJournalCursor> c) -> asio::awaitable<std::optional<SupportJournalPage>> {
    // The reader gets a name because its coroutine reaches the captured journal through the lambda
    // object, which has to live until the page is there.
    auto inner = two.reader();
    auto page = co_await inner(c);
    // The only page now says more, so a second request is made and gets nothing; the three entries
    // already read must survive that.
    if (page) page->page.more = true;
    co_return page;
  };
  EXPECT_EQ(entriesOf(journalOf(reader)), 3u);
  // A first page without observations that says more follow: stop, nothing.
  auto empty = [](std::optional<AutoJournalCursor>) -> asio::awaitable<std::optional<SupportJournalPage>> {
    SupportJournalPage p;
    p.page.hostEpoch = "e1";
    p.page.more = true;
    co_return p;
  };
  auto r = journalOf(empty);
  ASSERT_TRUE(std::holds_alternative<bj::value>(r));
  // Without an entry there is no seq to make a cursor from, so the read ends. The result is JSON
  // null, not an exception as for a missing first page.
  EXPECT_TRUE(std::get<bj::value>(r).is_null());
}

}  // namespace
}  // namespace qb
