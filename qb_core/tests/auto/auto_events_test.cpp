/*
 * Checks the JSON forms of intents, events and connect replies by feeding parsed values to the
 * readers and comparing whole strings from the writers. Readers report bad input through their
 * result, an empty optional or a not-understood reply, so no test here expects an exception.
 * Tables hold one small case per row, and the string comparisons pin key order as well as values.
 * The event tests that probe bad keys start from one valid map and spoil parts of it, which
 * separates keys that sink the record from keys that are merely dropped.
 */
#include "qb_core/auto/auto_events.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;

constexpr const char* kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Well formed like the first ID, so a reply carrying it can only fail because it names a different
// plan.
constexpr const char* kOtherPlanId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds a new valid map on each call, so a case may overwrite or erase keys without affecting the
// next one. The object is returned by value and outlives the parsed temporary.
object eventMap() {
  return boost::json::parse(R"({"planId": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "intent": {"hostEpoch": "e1", "seq": 3}, "stageId": "s1", "protection": "held",
      "eventSeq": 2, "kind": "attemptStart", "lane": "tcp.primary", "port": 443})")
      .as_object();
}

// A sequence runs from 0 to 9007199254740991, which is 2^53 - 1; one more is refused. A whole real
// such as 5.0 counts as an integer, 1.5 does not. The dot alone makes the epoch "e.1" invalid.
TEST(AutoIntent, ReadsOnlyValidEpochsAndSequences) {
  struct Case {
    const char* json;
    bool valid;
  } cases[] = {
      {R"({"hostEpoch": "e1", "seq": 0})", true},
      {R"({"hostEpoch": "e1", "seq": 5.0})", true},
      {R"({"hostEpoch": "e1", "seq": 9007199254740991})", true},
      {R"({"hostEpoch": "e1", "seq": 9007199254740992})", false},
      {R"({"hostEpoch": "e1", "seq": -1})", false},
      {R"({"hostEpoch": "e1", "seq": 1.5})", false},
      {R"({"hostEpoch": "e.1", "seq": 1})", false},
      {R"({"hostEpoch": "e1"})", false},
      {R"(["e1", 1])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutoIntent::fromMap(boost::json::parse(c.json)).has_value(), c.valid) << c.json;

  AutoIntent i{"e_1-x", 42};
  EXPECT_EQ(json::write(i.toMap()), R"({"hostEpoch":"e_1-x","seq":42})");
  // Comparing the returned optional with a plain intent also proves that the read succeeded, since
  // an empty optional equals no value.
  EXPECT_EQ(AutoIntent::fromMap(i.toMap()), i);
  EXPECT_EQ(i.toString(), "AutoIntent(e_1-x:42)");
}

// The relation is told from the side of the object asked: 5 against 7 is stale, 5 against 3 is
// ahead. Sequences are comparable only within one epoch, so "f" with the same 5 gives otherEpoch
// and not current.
TEST(AutoIntent, RelationToAnotherIntent) {
  AutoIntent five{"e", 5};
  struct Case {
    AutoIntent other;
    AutoIntentRelation want;
  } cases[] = {
      {{"e", 7}, AutoIntentRelation::stale},
      {{"e", 5}, AutoIntentRelation::current},
      {{"e", 3}, AutoIntentRelation::ahead},
      {{"f", 5}, AutoIntentRelation::otherEpoch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(five.relationTo(c.other), c.want) << c.other.toString();
    EXPECT_EQ(five.isCurrent(c.other), c.want == AutoIntentRelation::current);
  }
  EXPECT_EQ(toString(AutoIntentRelation::otherEpoch), "AutoIntentRelation.otherEpoch");
}

// A missing or malformed kind, eventSeq, planId or intent loses the whole event, while a bad port,
// lane or dial does not. The event sequence starts at 1, so 0 fails, and the plan ID must be in
// lower case.
TEST(AutoEvent, CoreKeysDecideTheRecord) {
  struct Case {
    const char* key;
    const char* json;  // nullptr: remove the key
    bool valid;
  } cases[] = {
      {"kind", nullptr, false},
      {"eventSeq", "0", false},
      {"eventSeq", "1.0", true},
      {"kind", "\"a b\"", false},
      {"planId", "\"0F8FAD5B-D9CB-469F-A165-70867728950E\"", false},
      {"intent", "null", false},
      {"intent", R"({"hostEpoch": "e", "seq": -1})", false},
      {"port", "70000", true},
      {"lane", "\"tcpPrimary\"", true},
      {"dial", "\"bad-.host\"", true},
  };
  for (const auto& c : cases) {
    auto m = eventMap();
    // A null pointer erases the key, whereas the text "null" stores a JSON null under it; both
    // lead to a refused record for the keys tried here.
    if (c.json)
      m[c.key] = boost::json::parse(c.json);
    else
      m.erase(c.key);
    EXPECT_EQ(AutoEvent::fromMap(m).has_value(), c.valid) << c.key << " " << (c.json ? c.json : "(none)");
  }
  EXPECT_FALSE(AutoEvent::fromMap(value("x")));
}

// Several optional keys are spoiled at once to show that they are dropped independently and that
// none of them takes the event along.
TEST(AutoEvent, BadOptionalKeysAreDroppedAndTheEventStays) {
  auto m = eventMap();
  m["port"] = 70000;
  m["lane"] = "tcpPrimary";  // a value name, not the wire name
  // Only a JSON boolean can set this flag; the text "true" reads as false.
  m["stale"] = "true";
  m.erase("protection");
  m["attemptId"] = std::string(65, 'a');
  auto e = AutoEvent::fromMap(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, std::nullopt);
  EXPECT_EQ(e->lane, std::nullopt);
  EXPECT_FALSE(e->stale);
  // Protection is not an optional field: a missing key and an unreadable name both become unknown.
  EXPECT_EQ(e->envelope.protection, AutoProtection::unknown);
  EXPECT_EQ(e->envelope.attemptId, std::nullopt);
  EXPECT_EQ(e->envelope.stageId, "s1");

  // Wire names are case-sensitive, so "Held" does not match "held".
  m["protection"] = "Held";
  EXPECT_EQ(AutoEvent::fromMap(m)->envelope.protection, AutoProtection::unknown);
}

// Envelope fields are written beside the event's own keys, not in a nested map; the intent alone
// stays an object.
TEST(AutoEvent, WritesOneFlatMapInOrderAndReadsBack) {
  AutoEvent e;
  e.envelope = {kPlanId, {"e1", 3}, "s2", "a-1", AutoProtection::notRequested};
  e.eventSeq = 9;
  e.kind = "attemptEnd";
  e.lane = AutoLane::cdnWss;
  e.serverId = "srv-1";
  e.dial = "10.0.0.2";
  e.port = 443;
  e.outcome = "failed";
  e.errorCode = "tls_failed";
  e.reason = "timeout";
  e.nextStageId = "s3";
  e.stale = true;
  EXPECT_EQ(json::write(e.toMap()),
            std::string(R"({"planId":")") + kPlanId +
                R"(","intent":{"hostEpoch":"e1","seq":3},"stageId":"s2","attemptId":"a-1",)"
                R"("protection":"notRequested","eventSeq":9,"kind":"attemptEnd","lane":"cdn.wss",)"
                R"("serverId":"srv-1","dial":"10.0.0.2","port":443,"outcome":"failed",)"
                R"("errorCode":"tls_failed","reason":"timeout","nextStageId":"s3","stale":true})");
  // Going through text and not just the map shows that the written form itself can be parsed back.
  auto back = AutoEvent::fromMap(boost::json::parse(json::write(e.toMap())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(std::hash<AutoEvent>{}(*back), std::hash<AutoEvent>{}(e));
  // The last word is the outcome, even though a reason is set too. The minimal event below has no
  // outcome and shows its reason there.
  EXPECT_EQ(e.toString(), "AutoEvent(#9 attemptEnd, AutoIntent(e1:3), stage s2, failed)");

  // eventSeq is left at its default of 1. Unset optionals and a false stale flag are not written,
  // but protection is, even when unknown.
  AutoEvent minimal;
  minimal.envelope = {kPlanId, {"e1", 0}, std::nullopt, std::nullopt, AutoProtection::unknown};
  minimal.kind = "planEnded";
  minimal.reason = "exhausted";
  EXPECT_EQ(json::write(minimal.toMap()),
            std::string(R"({"planId":")") + kPlanId +
                R"(","intent":{"hostEpoch":"e1","seq":0},"protection":"unknown","eventSeq":1,)"
                R"("kind":"planEnded","reason":"exhausted"})");
  EXPECT_EQ(minimal.toString(), "AutoEvent(#1 planEnded, AutoIntent(e1:0), stage null, exhausted)");
  EXPECT_EQ(minimal.envelope.toString(),
            std::string("AutoEventEnvelope(") + kPlanId +
                ", AutoIntent(e1:0), stage null, attempt null, protection unknown)");
  EXPECT_NE(minimal, e);
}

TEST(AutoConnectReply, ParsesTheThreeAnswers) {
  AutoIntent intent{"e1", 4};
  auto accepted = AutoAccepted{kPlanId, intent};
  EXPECT_EQ(json::write(accepted.toMap()), std::string(R"({"accepted":{"planId":")") + kPlanId +
                                               R"(","intent":{"hostEpoch":"e1","seq":4}}})");
  EXPECT_EQ(json::write(AutoRejected{"bad_plan"}.toMap()), R"({"rejected":{"reason":"bad_plan"}})");

  // A reply holding both answers must count as a rejection, with the reason taken from the
  // rejected part.
  auto both = accepted.toMap();
  both["rejected"] = object{{"reason", "engine_too_old"}};
  auto otherPlan = AutoAccepted{kOtherPlanId, intent}.toMap();

  struct Case {
    const char* label;
    value reply;
    AutoConnectReply want;
  } cases[] = {
      {"accepted", accepted.toMap(), accepted},
      {"rejected null", boost::json::parse(R"({"rejected": null})"), AutoRejected{"unspecified"}},
      {"rejected bad reason", boost::json::parse(R"({"rejected": {"reason": "no way"}})"),
       AutoRejected{"unspecified"}},
      {"both", both, AutoRejected{"engine_too_old"}},
      {"other plan", otherPlan, AutoNotUnderstood{}},
      {"list", boost::json::parse("[]"), AutoNotUnderstood{}},
      {"empty accepted", boost::json::parse(R"({"accepted": {}})"), AutoNotUnderstood{}},
      {"neither", boost::json::parse(R"({"ok": true})"), AutoNotUnderstood{}},
  };
  // The second argument is the plan the caller asked for; an acceptance of another plan is not
  // understood. A rejection without a usable reason still rejects, as "unspecified".
  for (const auto& c : cases) {
    auto got = AutoConnectReply::parse(c.reply, kPlanId);
    EXPECT_EQ(got, c.want) << c.label << ": " << got.toString();
  }

  EXPECT_EQ(AutoConnectReply(accepted).toString(),
            std::string("AutoAccepted(") + kPlanId + ", AutoIntent(e1:4))");
  EXPECT_EQ(AutoConnectReply(AutoRejected{"plan_stale"}).toString(), "AutoRejected(plan_stale)");
  EXPECT_EQ(AutoConnectReply(AutoNotUnderstood{}).toString(), "AutoNotUnderstood()");
  std::unordered_set<AutoAccepted> set{accepted, AutoAccepted{kPlanId, intent},
                                       AutoAccepted{kOtherPlanId, intent}};
  // Three values go in and two remain, because the first two are equal and must hash alike.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace qb
