/*
 * Checks the records a host keeps and hands out about connection attempts: single observations,
 * the cursor, read request and page that move them in batches, and small replies about the host's
 * intent and account scope. The common pattern is a strict core with lenient edges: a bad identity
 * loses the record, while a bad optional field is left empty and the rest stays. Most tests parse
 * a short text, inspect the result and send it through the writer and reader again. One full
 * record serves as the starting point wherever a rich valid input is needed.
 */
#include "qb_core/auto/auto_observation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Malformed text makes the parser throw, so a typing error in a fixture fails the test and is not
// mistaken for a refused record.
value parseJson(std::string_view s) { return boost::json::parse(s); }

// Sets just the two identity fields and leaves the others at their defaults, which is what a
// reader should produce from a record with no other keys.
AutoObservation bare(std::string epoch, std::int64_t seq) {
  AutoObservation o;
  o.hostEpoch = std::move(epoch);
  o.seq = seq;
  return o;
}

// Carries the sixteen keys that the order check lists. Its stableMs is 0 on purpose: zero is a
// measured value and must not be confused with an absent one.
constexpr const char* kFull = R"({"hostEpoch": "0a1b2c3d4e5f6a7b", "seq": 12,
  "accountScope": "0123456789abcdef0123456789abcdef", "planId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "intent": {"hostEpoch": "0a1b2c3d4e5f6a7b", "seq": 4}, "stageId": "s1", "attemptId": "a3",
  "observedAtMs": 1700000000000, "lane": "tcp.other_ports", "serverId": "srv-1",
  "requested": {"count": 4, "half": true, "udpAccel": true, "qos": false, "mtu": 1400, "compression": false,
                "intervalSec": 1},
  "effective": {"grantedConnections": 2, "liveConnections": 2, "dataPath": "tcp",
                "deviations": [{"field": "grantedConnections", "reason": "serverRefused"}]},
  "cpu": {"version": 1, "sampledAtMonoMs": 5000, "windowMs": 2000, "vpnCpuSeconds": 0.5,
          "scope": "helperAndClient"},
  "stableMs": 0, "reconnects": 1, "errorCode": "server_unreachable"})";

TEST(AutoObservation, FullRecordRoundTrips) {
  auto o = AutoObservation::fromMap(parseJson(kFull));
  // Stops the test here if the read failed; otherwise the later comparisons of optionals could
  // succeed with both sides empty.
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key(), "0a1b2c3d4e5f6a7b:12");
  EXPECT_EQ(o->lane, AutoLane::tcpOtherPorts);
  ASSERT_TRUE(o->requested);
  EXPECT_EQ(o->requested->count, 4);
  ASSERT_TRUE(o->effective);
  EXPECT_EQ(o->effective->grantedConnections, 2);
  ASSERT_TRUE(o->cpu);
  EXPECT_EQ(o->cpu->vpnCpuSeconds, 0.5);
  // An empty optional would not equal 0, so this proves that the zero was kept.
  EXPECT_EQ(o->stableMs, 0);
  EXPECT_EQ(o->toString(), "AutoObservation(0a1b2c3d4e5f6a7b:12, tcp.other_ports, server_unreachable)");

  EXPECT_EQ(AutoObservation::fromMap(o->toMap()), o);
  // The second trip goes through text, where a number could change its type or lose digits, for
  // example the 0.5 in the cpu part.
  auto again = AutoObservation::fromMap(parseJson(json::write(o->toMap())));
  EXPECT_EQ(again, o);
  EXPECT_EQ(again->hash(), o->hash());
  // Keys go out in the documented order.
  std::vector<std::string> keys;
  // The map is a temporary, but the range loop keeps it alive until the loop ends. Boost.JSON
  // iterates in insertion order, so this sees the order of writing.
  for (const auto& kv : o->toMap()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostEpoch", "seq", "accountScope", "planId", "intent", "stageId",
                                            "attemptId", "observedAtMs", "lane", "serverId", "requested",
                                            "effective", "cpu", "stableMs", "reconnects", "errorCode"}));
}

// The sequence is read from 5.0 and written as 5. With no lane and no error code, the text form
// falls back to "unknown lane" and "up".
TEST(AutoObservation, IdentityOnlyRecord) {
  auto o = AutoObservation::fromMap(parseJson(R"({"hostEpoch":"e1","seq":5.0})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, bare("e1", 5));
  EXPECT_EQ(json::write(o->toMap()), R"({"hostEpoch":"e1","seq":5})");
  EXPECT_EQ(o->toString(), "AutoObservation(e1:5, unknown lane, up)");
}

// Epoch and sequence together identify a record, so neither is guessed or converted: a boolean or
// the text "1" is not taken as a number. The last check sits at the upper limit, 2^53 - 1, one
// below the refused value.
TEST(AutoObservation, BadIdentityDropsTheRecord) {
  for (const char* text : {"[]", R"({"seq":1})", R"({"hostEpoch":"e1"})", R"({"hostEpoch":"e.1","seq":1})",
                           R"({"hostEpoch":"","seq":1})", R"({"hostEpoch":"e1","seq":-1})",
                           R"({"hostEpoch":"e1","seq":1.5})", R"({"hostEpoch":"e1","seq":true})",
                           R"({"hostEpoch":"e1","seq":"1"})", R"({"hostEpoch":"e1","seq":9007199254740992})"})
    EXPECT_FALSE(AutoObservation::fromMap(parseJson(text))) << text;
  EXPECT_TRUE(AutoObservation::fromMap(parseJson(R"({"hostEpoch":"e1","seq":9007199254740991})")));
}

TEST(AutoObservation, BadOptionalFieldsAreLeftOut) {
  struct Case {
    const char* name;
    const char* key;
    value bad;
    // A predicate per row is needed because the optional fields have different types and cannot be
    // reached through one member pointer.
    std::function<bool(const AutoObservation&)> absent;
  } cases[] = {
      {"unknown lane", "lane", "tcp.Primary", [](auto& o) { return !o.lane; }},
      {"lane value name", "lane", "cdnWss", [](auto& o) { return !o.lane; }},
      {"profile with count 0", "requested",
       parseJson(R"({"count":0,"half":false,"udpAccel":false,"qos":false,"mtu":1400,"compression":false,
                  "intervalSec":0})"),
       [](auto& o) { return !o.requested; }},
      {"scope in upper case", "accountScope", "0123456789ABCDEF0123456789ABCDEF",
       [](auto& o) { return !o.accountScope; }},
      {"scope of 31 digits", "accountScope", "0123456789abcdef0123456789abcde",
       [](auto& o) { return !o.accountScope; }},
      {"plan id upper case", "planId", "0F8FAD5B-D9CB-469F-A165-70867728950E",
       [](auto& o) { return !o.planId; }},
      {"intent without seq", "intent", parseJson(R"({"hostEpoch":"e1"})"), [](auto& o) { return !o.intent; }},
      {"time 0", "observedAtMs", 0, [](auto& o) { return !o.observedAtMs; }},
      {"stable as boolean", "stableMs", true, [](auto& o) { return !o.stableMs; }},
      {"reconnects negative", "reconnects", -1, [](auto& o) { return !o.reconnects; }},
      {"error code with space", "errorCode", "timed out", [](auto& o) { return !o.errorCode; }},
      {"effective not a map", "effective", array{}, [](auto& o) { return !o.effective; }},
      {"cpu of version 2", "cpu",
       parseJson(R"({"version":2,"sampledAtMonoMs":1,"windowMs":1,"vpnCpuSeconds":0.1})"),
       [](auto& o) { return !o.cpu; }},
  };
  // Each case starts from the full record, where the key already holds a good value. Overwriting
  // it shows that a bad value empties the field. Nested parts go as a whole: a count of 0 drops
  // the entire requested profile, and version 2 drops the entire cpu part.
  for (auto& c : cases) {
    value v = parseJson(kFull);
    v.as_object()[c.key] = c.bad;
    auto o = AutoObservation::fromMap(v);
    // The predicate dereferences the result, so the test must stop if the record itself was
    // refused.
    ASSERT_TRUE(o) << c.name;
    EXPECT_TRUE(c.absent(*o)) << c.name;
    EXPECT_EQ(o->serverId, "srv-1") << c.name;  // the rest stays
  }
}

// A cursor may point at sequence 0. A read request without a cursor leaves that key out but still
// writes its limit, 100 by default.
TEST(AutoJournal, CursorAndRead) {
  auto cursor = AutoJournalCursor::fromMap(parseJson(R"({"hostEpoch":"e1","seq":0})"));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(AutoJournalCursor::fromMap(cursor->toMap()), cursor);
  EXPECT_EQ(cursor->toString(), "AutoJournalCursor(e1:0)");

  EXPECT_EQ(json::write(AutoJournalRead{}.toMap()), R"({"limit":100})");
  AutoJournalRead read{cursor, 10};
  EXPECT_EQ(json::write(read.toMap()), R"({"cursor":{"hostEpoch":"e1","seq":0},"limit":10})");
  EXPECT_EQ(AutoJournalRead::fromMap(read.toMap()), read);

  // Reading a request does not fail: null, a list or an empty map give the defaults. Limits from 1
  // to 100 are kept; others are replaced by 100 and not moved to the nearest bound, so 0 becomes
  // 100 and not 1. A bad cursor is dropped without losing the limit of 5 beside it.
  struct Case {
    const char* json;
    bool hasCursor;
    std::int64_t limit;
  } cases[] = {
      {"null", false, 100},
      {"[]", false, 100},
      {"{}", false, 100},
      {R"({"limit":1})", false, 1},
      {R"({"limit":100.0})", false, 100},
      {R"({"limit":0})", false, 100},
      {R"({"limit":101})", false, 100},
      {R"({"limit":2.5})", false, 100},
      {R"({"limit":"10"})", false, 100},
      {R"({"limit":true})", false, 100},
      {R"({"cursor":{"hostEpoch":"e.1","seq":1},"limit":5})", false, 5},
      {R"({"cursor":{"hostEpoch":"e1","seq":1},"limit":5})", true, 5},
  };
  for (const auto& c : cases) {
    AutoJournalRead r = AutoJournalRead::fromMap(parseJson(c.json));
    EXPECT_EQ(r.cursor.has_value(), c.hasCursor) << c.json;
    EXPECT_EQ(r.limit, c.limit) << c.json;
  }
}

// Of the three entries, 7 is not a map and the last has no epoch, so one remains. The page
// survives its bad entries, but not a missing epoch of its own or an entries value that is not a
// list.
TEST(AutoJournal, PageSkipsBadEntries) {
  auto page = AutoJournalPage::fromMap(
      parseJson(R"({"hostEpoch":"e1","entries":[7,{"hostEpoch":"e1","seq":1},{"seq":2}],"more":"true"})"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].seq, 1);
  EXPECT_FALSE(page->more);

  EXPECT_FALSE(
      AutoJournalPage::fromMap(parseJson(R"({"entries":[{"hostEpoch":"e1","seq":1}],"more":true})")));
  EXPECT_FALSE(AutoJournalPage::fromMap(parseJson(R"({"hostEpoch":"e1","entries":{},"more":true})")));
  EXPECT_FALSE(AutoJournalPage::fromMap(parseJson(R"([])")));

  // The first entry has another epoch than the page and still comes back, so entries are not
  // filtered by the page's epoch.
  AutoJournalPage full{"e1", {*AutoObservation::fromMap(parseJson(kFull)), bare("e1", 2)}, true};
  EXPECT_EQ(AutoJournalPage::fromMap(parseJson(json::write(full.toMap()))), full);
  // An empty list and a false flag are written out, unlike unset optionals.
  EXPECT_EQ(json::write(AutoJournalPage{"e1", {}, false}.toMap()),
            R"({"hostEpoch":"e1","entries":[],"more":false})");
}

TEST(AutoHostIntent, ReadsOnlyAnIntentOfItsOwnEpoch) {
  auto h = AutoHostIntent::fromMap(parseJson(R"({"hostEpoch":"e1","intent":{"hostEpoch":"e1","seq":3},
      "planId":"0f8fad5b-d9cb-469f-a165-70867728950e","active":true})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->intent, (AutoIntent{"e1", 3}));
  EXPECT_TRUE(h->active);
  EXPECT_EQ(AutoHostIntent::fromMap(h->toMap()), h);
  EXPECT_EQ(h->toString(),
            "AutoHostIntent(e1, AutoIntent(e1:3), 0f8fad5b-d9cb-469f-a165-70867728950e, active)");

  // The plan ID and the active flag are valid here, yet both are cleared with the intent: once the
  // intent belongs to epoch e2, the host e1 reports no plan and no activity.
  auto foreign = AutoHostIntent::fromMap(parseJson(R"({"hostEpoch":"e1","intent":{"hostEpoch":"e2","seq":3},
      "planId":"0f8fad5b-d9cb-469f-a165-70867728950e","active":true})"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, (AutoHostIntent{"e1", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(json::write(foreign->toMap()), R"({"hostEpoch":"e1","active":false})");

  // A malformed plan ID costs only itself, not the record, and the text "true" does not count as
  // active.
  auto oddActive = AutoHostIntent::fromMap(parseJson(R"({"hostEpoch":"e1","intent":{"hostEpoch":"e1","seq":3},
      "planId":"nope","active":"true"})"));
  ASSERT_TRUE(oddActive);
  EXPECT_FALSE(oddActive->planId);
  EXPECT_FALSE(oddActive->active);
  EXPECT_FALSE(AutoHostIntent::fromMap(parseJson(R"({"hostEpoch":"e 1","active":false})")));
  EXPECT_FALSE(AutoHostIntent::fromMap(parseJson(R"(["e1"])")));
}

TEST(AutoHostReplies, StopAndScope) {
  EXPECT_EQ(json::write(AutoStopReply{AutoIntent{"e1", 9}}.toMap()),
            R"({"stopped":{"intent":{"hostEpoch":"e1","seq":9}}})");
  const std::string scope = "0123456789abcdef0123456789abcdef";
  // The parser returns the scope text itself and not a reply object, hence the comparison with a
  // string.
  EXPECT_EQ(AutoScopeReply::parse(AutoScopeReply{scope}.toMap()), scope);
  // A scope is exactly 32 lower-case hex digits: 31 and 33 digits fail, as do upper case, null and
  // a bare list.
  for (const char* text : {R"({"accountScope":"0123456789ABCDEF0123456789ABCDEF"})",
                           R"({"accountScope":"0123456789abcdef0123456789abcde"})",
                           R"({"accountScope":"0123456789abcdef0123456789abcdef0"})",
                           R"({"accountScope":null})", R"(["0123456789abcdef0123456789abcdef"])"})
    EXPECT_FALSE(AutoScopeReply::parse(parseJson(text))) << text;
}

}  // namespace
}  // namespace qb
