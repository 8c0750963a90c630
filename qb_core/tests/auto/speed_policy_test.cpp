/*
 * Covers how a speed policy snapshot is read from the API's JSON, written back, printed and
 * merged. Reading has two levels: a fault in the core (schema, source, time or revision) turns the
 * whole result into the empty snapshot, while a fault in one direction's limit makes just that
 * limit unknown. What toMap writes must read back as an equal snapshot, so the tests pass values
 * through both. Merging picks one of two snapshots whole and does not mix their fields.
 */
#include "qb_core/auto/speed_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::value;

value parse(std::string_view s) { return boost::json::parse(s); }

// A usable reply with one limited and one unknown direction; the merge test starts from it too.
constexpr const char* kRadreply = R"({"schema": 1, "observed_at": 1700000000, "revision": "0123456789abcdef",
  "source": "radreply", "download": {"state": "limited", "bps": 50000000}, "upload": {"state": "unknown"}})";

TEST(SpeedPolicy, ReadsTheApiFormAndRoundTrips) {
  SpeedPolicySnapshot s = SpeedPolicySnapshot::fromApi(parse(kRadreply));
  EXPECT_TRUE(s.isUsable());
  ASSERT_TRUE(s.observedAt);
  // The count equals the JSON number, so observedAt is kept in whole seconds.
  EXPECT_EQ(s.observedAt->time_since_epoch().count(), 1700000000);
  EXPECT_EQ(s.download, DirectionalLimit::limitedTo(50000000));
  EXPECT_TRUE(s.download.isLimited());
  EXPECT_EQ(s.upload, DirectionalLimit::unknownLimit());
  EXPECT_EQ(json::write(s.toMap()),
            R"({"schema":1,"observed_at":1700000000,"revision":"0123456789abcdef","source":"radreply",)"
            R"("download":{"state":"limited","bps":50000000},"upload":{"state":"unknown"}})");
  EXPECT_EQ(s.toString(),
            "SpeedPolicySnapshot(radreply, 0123456789abcdef, down limited(50000000 bps), up unknown)");

  // Every snapshot the reader makes reads back equal, the empty one included.
  for (const char* text :
       {kRadreply, R"({"schema":1,"observed_at":1.0,"source":"unavailable","revision":"bad"})", "[]",
        R"({"schema":1,"observed_at":9007199254740,"revision":"ffffffffffffffff","source":"radreply",
            "download":{"state":"limited","bps":4294967295},"upload":{"state":"limited","bps":1}})"}) {
    // The first reading may drop things, such as the revision "bad" beside an unavailable source,
    // so the comparison is between the first and second readings and not with the text. The "[]"
    // case gives the empty snapshot, whose JSON has no source or time; that is again unreadable,
    // so it comes back as empty.
    SpeedPolicySnapshot read = SpeedPolicySnapshot::fromApi(parse(text));
    SpeedPolicySnapshot again = SpeedPolicySnapshot::fromApi(parse(json::write(read.toMap())));
    EXPECT_EQ(again, read) << text;
    EXPECT_EQ(again.hash(), read.hash()) << text;
  }
}

TEST(SpeedPolicy, UnreadableCoreGivesTheEmptySnapshot) {
  const SpeedPolicySnapshot& empty = SpeedPolicySnapshot::empty();
  // Each case is compared with the empty snapshot as a whole, so no field that was read before the
  // fault may remain. Numbers must be numbers: "1" and true do not pass for 1. The latest time is
  // 9007199254740 s, which the round trip above accepts, because one second more exceeds 2^53-1
  // once turned into milliseconds. A radreply source needs a revision of 16 lower-case hex digits.
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"not a map", "[1]"},
      {"schema as text", R"({"schema":"1","observed_at":5,"source":"unavailable"})"},
      {"schema 2", R"({"schema":2,"observed_at":5,"source":"unavailable"})"},
      {"schema true", R"({"schema":true,"observed_at":5,"source":"unavailable"})"},
      {"no source", R"({"schema":1,"observed_at":5})"},
      {"source capitalised", R"({"schema":1,"observed_at":5,"source":"Unavailable"})"},
      {"no time", R"({"schema":1,"source":"unavailable"})"},
      {"time 0", R"({"schema":1,"observed_at":0,"source":"unavailable"})"},
      {"time past 2^53-1 ms", R"({"schema":1,"observed_at":9007199254741,"source":"unavailable"})"},
      {"time as boolean", R"({"schema":1,"observed_at":true,"source":"unavailable"})"},
      {"revision of 15 digits",
       R"({"schema":1,"observed_at":5,"source":"radreply","revision":"0123456789abcde"})"},
      {"revision upper case",
       R"({"schema":1,"observed_at":5,"source":"radreply","revision":"0123456789ABCDEF"})"},
      {"radreply without revision", R"({"schema":1,"observed_at":5,"source":"radreply"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpeedPolicySnapshot::fromApi(parse(c.json)), empty) << c.name;
  EXPECT_FALSE(empty.isUsable());
  EXPECT_FALSE(empty.observedAt);
  // The empty snapshot still writes its schema and both directions, but no source, time or
  // revision.
  EXPECT_EQ(json::write(empty.toMap()),
            R"({"schema":1,"download":{"state":"unknown"},"upload":{"state":"unknown"}})");
}

TEST(SpeedPolicy, UnavailableIgnoresTheRest) {
  // An unavailable source makes the bad revision harmless: it is dropped without emptying the
  // snapshot, and the download limit is dropped although 5 is in range. Source and time remain,
  // yet the snapshot is not usable. The whole doubles 1.0 are taken as integers.
  auto s = SpeedPolicySnapshot::fromApi(parse(R"({"schema":1.0,"observed_at":1.0,"source":"unavailable",
      "revision":"nope","download":{"state":"limited","bps":5}})"));
  EXPECT_EQ(s.source, SpeedPolicySource::unavailable);
  EXPECT_EQ(s.observedAt->time_since_epoch().count(), 1);
  EXPECT_FALSE(s.revision);
  EXPECT_EQ(s.download, DirectionalLimit::unknownLimit());
  EXPECT_FALSE(s.isUsable());
}

TEST(SpeedPolicy, DirectionalLimits) {
  // A limit needs the exact state "limited" and a bps from 1 to 4294967295, which is 2^32-1.
  // Anything else reads as unknown, including a valid bps beside the state "unknown".
  struct Case {
    const char* json;
    std::optional<std::int64_t> bps;
  } cases[] = {
      {R"({"state":"limited","bps":1})", 1},
      {R"({"state":"limited","bps":4294967295})", 4294967295},
      {R"({"state":"limited","bps":1000.0})", 1000},
      {R"({"state":"limited","bps":0})", std::nullopt},
      {R"({"state":"limited","bps":4294967296})", std::nullopt},
      {R"({"state":"limited","bps":"1000"})", std::nullopt},
      {R"({"state":"limited"})", std::nullopt},
      {R"({"state":"Limited","bps":1000})", std::nullopt},
      {R"({"state":"unknown","bps":1000})", std::nullopt},
      {R"("limited")", std::nullopt},
  };
  for (const auto& c : cases) {
    value v = parse(c.json);
    DirectionalLimit l = DirectionalLimit::parse(&v);
    // isLimited and bps have to agree: a limit without a number must not appear.
    EXPECT_EQ(l.isLimited(), c.bps.has_value()) << c.json;
    EXPECT_EQ(l.bps, c.bps) << c.json;
  }
  // parse takes a pointer, so a null one can stand for a missing key.
  EXPECT_EQ(DirectionalLimit::parse(nullptr), DirectionalLimit::unknownLimit());
  EXPECT_EQ(DirectionalLimit::unknownLimit().toString(), "unknown");
}

TEST(SpeedPolicy, MergePrefersUsableThenSecond) {
  auto usable = SpeedPolicySnapshot::fromApi(parse(kRadreply));
  // A copy that differs in its revision alone, so that equality shows which of the two merge
  // returned.
  auto other = usable;
  other.revision = "fedcba9876543210";
  auto unusable =
      SpeedPolicySnapshot::fromApi(parse(R"({"schema":1,"observed_at":9,"source":"unavailable"})"));
  // Unlike the unavailable snapshot above, this one has neither source nor time, so the two can be
  // told apart.
  auto unusable2 = SpeedPolicySnapshot::empty();
  using S = std::optional<SpeedPolicySnapshot>;
  // With both usable the second wins. With one usable it wins from either side, and with neither
  // usable the second wins again. A missing side yields to the other, even to an unusable one.
  EXPECT_EQ(SpeedPolicySnapshot::merge(usable, other), other);
  EXPECT_EQ(SpeedPolicySnapshot::merge(usable, unusable), usable);
  EXPECT_EQ(SpeedPolicySnapshot::merge(unusable, usable), usable);
  EXPECT_EQ(SpeedPolicySnapshot::merge(unusable, unusable2), unusable2);
  EXPECT_EQ(SpeedPolicySnapshot::merge(unusable, std::nullopt), unusable);
  EXPECT_EQ(SpeedPolicySnapshot::merge(std::nullopt, unusable), unusable);
  EXPECT_EQ(SpeedPolicySnapshot::merge(S{}, S{}), S{});
}

}  // namespace
}  // namespace qb
