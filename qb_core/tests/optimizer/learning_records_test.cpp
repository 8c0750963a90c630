/*
 * Pins how the optimizer's learned records turn into JSON and back. A record's toMap builds the
 * object that json::write prints, and tryParse takes a parsed value and refuses it, clamps it or
 * drops only the faulty part. The incumbent and UDP state tests lay bad values over a valid map,
 * so a refusal points at the changed key. The stability tests build a history through with, which
 * returns a new value, then check trimming, merging and the outcome drawn from a journal
 * observation. Expected JSON is spelled out literally, so key order counts as well as content.
 */
#include "qb_core/optimizer/learning_records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
namespace fx = evidence_fixtures;

// boost::json::parse throws on malformed text, so a typo in a literal fails the test as an
// exception and is not mistaken for a refused record.
value parsedRecord(std::string_view s) { return boost::json::parse(s); }

// The UDP times carry different offsets from kT, so two swapped fields would fail the round trip.
// Of the two retired pairs only {2, true} gets a retiredUntil entry, which shows that a retired
// pair may lack one.
AutoIncumbentRecord fullIncumbent() {
  AutoIncumbentRecord r;
  r.pair = {4, true};
  r.previous = {{8, true}};
  r.sinceMs = fx::kT;
  r.promotionKeys = {"e1:4", "e1:9"};
  r.retired = {{2, false}, {2, true}};
  // The pair comes first, then its retirement as times and end: retired twice, until 1000 ms after
  // kT.
  r.retiredUntil = {{{2, true}, {2, fx::kT + 1000}}};
  AutoUdpState u;
  // While the state is off, startedOn has to stay unset, because the reader refuses that
  // combination.
  u.on = false;
  u.pair = {4, true};
  u.sinceMs = fx::kT;
  u.blockedUntilMs = fx::kT + 5;
  u.blocks = 2;
  u.roundsLost = 9;
  u.retirements = 1;
  u.retiredUntilMs = fx::kT + 6;
  u.heldUntilMs = fx::kT + 7;
  u.stabilityFromMs = fx::kT + 8;
  r.udp = u;
  r.recheck = AutoCountRecheck{fx::kT, 2, 40'000'000, 9'000'000, fx::kT + 9};
  return r;
}

TEST(AutoIncumbentRecord, RoundTripsWithEveryPart) {
  const AutoIncumbentRecord r = fullIncumbent();
  const std::string text = json::write(r.toMap());
  auto back = AutoIncumbentRecord::tryParse(parsedRecord(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->hash(), r.hash());
  // Equal text also proves that key order and the omission of absent parts survive, which
  // comparing the records cannot show.
  EXPECT_EQ(json::write(back->toMap()), text);
  // Keys in order; only retired pairs with an entry are written.
  EXPECT_EQ(text.find(R"("retiredUntil":[{"count":2,"half":true,"untilMs":)"), text.find("\"retiredUntil\""));
  // A boost::json object iterates in insertion order, so this list is the order in which toMap
  // adds its keys.
  std::vector<std::string> keys;
  for (const auto& kv : r.toMap()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pair", "previous", "sinceMs", "promotionKeys", "retired",
                                            "retiredUntil", "udp", "recheck"}));
  // Without optional parts, previous, promotionKeys and retired are still written as empty arrays,
  // while retiredUntil, udp and recheck vanish entirely.
  AutoIncumbentRecord bare;
  bare.pair = {8, false};
  EXPECT_EQ(json::write(bare.toMap()), R"({"pair":{"count":8,"half":false},"previous":[],"sinceMs":0,)"
                                       R"("promotionKeys":[],"retired":[]})");
  EXPECT_EQ(
      bare.toString(),
      "AutoIncumbentRecord({pair: {count: 8, half: false}, previous: [], sinceMs: 0, promotionKeys: [], "
      "retired: []})");
}

// One bad pair or key refuses the whole record, not just that element. Several cases sit one step
// past what the accepted map further down uses: eleven keys against ten, 129 characters against
// 128, and half with one connection against two. The time limit is exclusive, since 2^53 itself is
// refused.
TEST(AutoIncumbentRecord, RequiredPartsAndPairs) {
  const object good = fullIncumbent().toMap();
  struct Case {
    const char* what;
    const char* key;
    value bad;
  };
  const Case cases[] = {
      {"half with one connection", "pair", parsedRecord(R"({"count":1,"half":true})")},
      {"count 33", "pair", parsedRecord(R"({"count":33,"half":false})")},
      {"half not a bool", "pair", parsedRecord(R"({"count":4,"half":1})")},
      {"a bad pair in previous", "previous",
       parsedRecord(R"([{"count":8,"half":false},{"count":1,"half":true}])")},
      {"a bad pair in retired", "retired", parsedRecord(R"([{"count":1,"half":true}])")},
      {"nine retired pairs", "retired", parsedRecord(R"([{"count":1,"half":false},{"count":2,"half":false},
        {"count":3,"half":false},{"count":4,"half":false},{"count":5,"half":false},{"count":6,"half":false},
        {"count":7,"half":false},{"count":8,"half":false},{"count":9,"half":false}])")},
      {"eleven keys", "promotionKeys", parsedRecord(R"(["a","b","c","d","e","f","g","h","i","j","k"])")},
      {"an empty key", "promotionKeys", parsedRecord(R"(["a",""])")},
      {"a key of 129", "promotionKeys", value(array{value(std::string(129, 'k'))})},
      {"negative time", "sinceMs", value(-1)},
      {"time beyond 2^53", "sinceMs", value(9007199254740992)},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so an earlier bad value cannot cause a later refusal.
    object m = good;
    m[c.key] = c.bad;
    EXPECT_FALSE(AutoIncumbentRecord::tryParse(m)) << c.what;
  }
  object m = good;
  // The parentheses select the count constructor and give ten copies of one key. Braces would make
  // a two-element array. The size check below also shows that duplicate keys are neither merged
  // nor refused.
  m["promotionKeys"] = array(10, value(std::string(128, 'k')));
  m["pair"] = parsedRecord(R"({"count":2,"half":true})");
  auto r = AutoIncumbentRecord::tryParse(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->promotionKeys.size(), 10u);
  // Bad optional records read as absent.
  m["udp"] = parsedRecord(R"({"on":true})");
  // A faulty udp or recheck costs only that part. The incumbent still reads, unlike with the bad
  // pairs and keys above.
  m["recheck"] = "soon";
  r = AutoIncumbentRecord::tryParse(m);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->udp);
  EXPECT_FALSE(r->recheck);
}

// The fixture retires {2, false} and {2, true}, and the seven entries here reduce to those two.
// The entry for {4, false} has no retired pair to belong to, times 9 is clamped to 5, and {2,
// true} ends with times 2 until 30. The faulty entries in between do not refuse the record.
TEST(AutoIncumbentRecord, RetiredUntilEntries) {
  object m = fullIncumbent().toMap();
  m["retiredUntil"] = parsedRecord(R"([
      {"count":4,"half":false,"untilMs":10,"times":1},
      {"count":2,"half":false,"untilMs":10,"times":9},
      {"count":2,"half":true,"untilMs":10,"times":0},
      {"count":2,"half":true,"untilMs":-1,"times":1},
      5,
      {"count":2,"half":true,"untilMs":20,"times":1},
      {"count":2,"half":true,"untilMs":30,"times":2}])");
  auto r = AutoIncumbentRecord::tryParse(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retiredUntil.size(), 2u);
  ASSERT_TRUE(r->retirementOf({2, false}));
  EXPECT_EQ(*r->retirementOf({2, false}), (AutoRetirement{5, 10}));
  // The later entry for the same pair wins.
  EXPECT_EQ(*r->retirementOf({2, true}), (AutoRetirement{2, 30}));
  // Not a retired pair.
  EXPECT_FALSE(r->retirementOf({4, false}));
  // A value of the wrong type reads as an empty list, so the record still parses and can be
  // dereferenced directly.
  m["retiredUntil"] = "none";
  EXPECT_TRUE(AutoIncumbentRecord::tryParse(m)->retiredUntil.empty());
}

// The smallest valid state with the given keys set over it.
object udpMap(std::string_view extra) {
  value base = parsedRecord(R"({"on":false,"pair":{"count":4,"half":false},"sinceMs":5,"promotionKeys":[]})");
  // The argument is the inside of a JSON object without its braces. A key already in the base is
  // replaced, and a new one is added.
  value over = parsedRecord("{" + std::string(extra) + "}");
  object m = base.as_object();
  for (const auto& kv : over.as_object()) m[kv.key()] = kv.value();
  return m;
}

// blockedUntilMs belongs to a state that is off and startedOn to one that is on, so the same
// fragment passes or fails with the value of on. Presence is what counts: a blockedUntilMs of 0 is
// still refused while on. A wrong type, a negative count or a fractional time refuses the whole
// state.
TEST(AutoUdpState, ReadingRules) {
  struct Case {
    const char* extra;
    bool reads;
  };
  const Case cases[] = {
      {R"("on":true,"blockedUntilMs":0)", false},
      {R"("startedOn":true)", false},
      {R"("on":true,"startedOn":true)", true},
      {R"("blocks":"2")", false},
      {R"("roundsLost":-1)", false},
      {R"("heldUntilMs":1.5)", false},
      {R"("startedOn":"no")", false},
      {R"("blockedUntilMs":0)", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutoUdpState::tryParse(udpMap(c.extra)).has_value(), c.reads) << c.extra;
  // Too large a count is clamped, not refused: blocks 7 and retirements 6 both become 5.
  // roundsLost has no such limit at 5 and keeps its 7.
  auto capped = AutoUdpState::tryParse(udpMap(R"("blocks":7,"roundsLost":7,"retirements":6)"));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->blocks, 5);
  EXPECT_EQ(capped->roundsLost, 7);
  EXPECT_EQ(capped->retirements, 5);
  // This is the base map without its pair, which shows that the pair is required.
  EXPECT_FALSE(AutoUdpState::tryParse(parsedRecord(R"({"on":false,"sinceMs":5,"promotionKeys":[]})")));
}

// With the counts at zero and the optional times absent, four keys remain. The reader has to take
// a missing count as zero, or the comparison after parsing would fail.
TEST(AutoUdpState, ZeroCountsAreNotWritten) {
  AutoUdpState s;
  s.on = true;
  s.pair = {8, true};
  s.sinceMs = 12;
  s.promotionKeys = {"e1:3"};
  const std::string text = json::write(s.toMap());
  EXPECT_EQ(text, R"({"on":true,"pair":{"count":8,"half":true},"sinceMs":12,"promotionKeys":["e1:3"]})");
  // An empty optional never equals a record, so this also checks that parsing succeeded.
  EXPECT_EQ(AutoUdpState::tryParse(parsedRecord(text)), s);
  s.startedOn = true;
  EXPECT_NE(json::write(s.toMap()).find(R"("startedOn":true)"), std::string::npos);
  EXPECT_EQ(AutoUdpState::tryParse(s.toMap()), s);
}

// Faults are treated by kind: times 12 is clamped to 5 and a non-numeric downBps is dropped, but a
// missing confirmedAtMs or a negative times refuses the record.
TEST(AutoCountRecheck, ReadingRules) {
  auto r = AutoCountRecheck::tryParse(
      parsedRecord(R"({"confirmedAtMs":5,"times":12,"downBps":"fast","upBps":7})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times, 5);
  EXPECT_FALSE(r->downBps);
  EXPECT_EQ(r->upBps, 7);
  EXPECT_EQ(json::write(r->toMap()), R"({"confirmedAtMs":5,"times":5,"upBps":7})");
  // Clamping settles after one reading: writing the result and reading it again changes nothing.
  EXPECT_EQ(AutoCountRecheck::tryParse(r->toMap()), r);
  EXPECT_FALSE(AutoCountRecheck::tryParse(parsedRecord(R"({"times":1})")));
  EXPECT_FALSE(AutoCountRecheck::tryParse(parsedRecord(R"({"confirmedAtMs":5,"times":-1})")));
  EXPECT_EQ(r->toString(), "AutoCountRecheck({confirmedAtMs: 5, times: 5, upBps: 7})");
}

// Entries with accel true and false are counted apart. The 45 accelerated ones lose their five
// oldest, a0 to a4, while the three others stay although their times 0 to 2 are older still: 40 +
// 3 = 43.
TEST(AutoUdpStability, TrimsEachAccelValueToForty) {
  AutoUdpStability s;
  for (int i = 0; i < 45; ++i) s = s.with("a" + std::to_string(i), {true, 1000 + i, AutoUdpOutcome::stable});
  for (int i = 0; i < 3; ++i) s = s.with("n" + std::to_string(i), {false, i, AutoUdpOutcome::unstable});
  ASSERT_EQ(s.outcomes().size(), 43u);
  EXPECT_EQ(s.outcomes().front().first, "a5");
  EXPECT_EQ(s.outcomes().back().first, "n2");
  // An older entry added last is the one dropped.
  auto t = s.with("old", {true, 0, AutoUdpOutcome::fellBack});
  // Time decides what is dropped, not position. At atMs 0 the new entry is older than a5 at 1005,
  // so it goes at once and t equals s.
  EXPECT_EQ(t.outcomes().size(), 43u);
  EXPECT_EQ(t, s);
  // Re-adding a key moves it to the end.
  auto u = s.with("a10", {true, 5000, AutoUdpOutcome::unstable});
  EXPECT_EQ(u.outcomes().back().first, "a10");
  EXPECT_EQ(u.outcomes().size(), 43u);

  // Reading trims too, and keeps the map order.
  auto read = AutoUdpStability::tryParse(value(s.with("z", {true, 999'999, AutoUdpOutcome::stable}).toMap()));
  // z is the newest accelerated entry and pushes out a5, the oldest one left, so a6 now leads.
  EXPECT_EQ(read.outcomes().size(), 43u);
  EXPECT_EQ(read.outcomes().front().first, "a6");
  EXPECT_EQ(read.outcomes().back().first, "z");
}

// Entries are judged one by one. Five fall out, for a numeric accel, an unknown outcome, a
// negative time, an empty key and a key of 137 characters, and two remain. A time of 6.0 is
// accepted as 6 because it has no fraction.
TEST(AutoUdpStability, ReadingSkipsBadEntries) {
  const std::string longKey(137, 'k');
  auto s = AutoUdpStability::tryParse(parsedRecord(R"({
      "e1:1":{"accel":true,"outcome":"stable","atMs":5},
      "e1:2":{"accel":1,"outcome":"stable","atMs":5},
      "e1:3":{"accel":true,"outcome":"wobbly","atMs":5},
      "e1:4":{"accel":true,"outcome":"stable","atMs":-5},
      "":{"accel":true,"outcome":"stable","atMs":5},
      ")" + longKey + R"(":{"accel":true,"outcome":"stable","atMs":5},
      "e1:5#cpu":{"accel":true,"outcome":"cpuPressure","atMs":6.0}})"));
  ASSERT_EQ(s.outcomes().size(), 2u);
  EXPECT_EQ(s.outcomes()[1].first, "e1:5#cpu");
  EXPECT_EQ(s.outcomes()[1].second, (AutoUdpOutcomeRecord{true, 6, AutoUdpOutcome::cpuPressure}));
  // This tryParse returns a history and not an optional, so input that is not an object gives an
  // empty one.
  EXPECT_TRUE(AutoUdpStability::tryParse(parsedRecord("[1]")).empty());
  EXPECT_EQ(AutoUdpStability::tryParse(s.toMap()), s);
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(json::write(s.toMap()).rfind(R"({"e1:1":{"accel":true,"outcome":"stable","atMs":5},)", 0), 0u);
}

TEST(AutoUdpStability, MergeAndCpuOutcomes) {
  auto a = AutoUdpStability()
               .with("x", {true, 1, AutoUdpOutcome::stable})
               .with("y", {false, 2, AutoUdpOutcome::stable});
  auto b = AutoUdpStability().with("x", {true, 3, AutoUdpOutcome::unstable});
  EXPECT_EQ(a.merged(AutoUdpStability()), a);
  // The entry for x comes from b and moves behind y, just as re-adding a key does.
  auto m = a.merged(b);
  ASSERT_EQ(m.outcomes().size(), 2u);
  EXPECT_EQ(m.outcomes()[0].first, "y");
  EXPECT_EQ(m.outcomes()[1], (AutoUdpStability::Entry{"x", {true, 3, AutoUdpOutcome::unstable}}));
  // The #cpu suffix gives the CPU outcome its own key, so it does not replace a plain outcome
  // stored under e1:7.
  auto c = a.observeCpu("e1:7", AutoUdpOutcome::cpuRefused, 9);
  EXPECT_EQ(c.outcomes().back(),
            (AutoUdpStability::Entry{"e1:7#cpu", {true, 9, AutoUdpOutcome::cpuRefused}}));
}

// A reconnect or an error means unstable even when the stable time is short, as with 10 ms here.
// Otherwise 60,000 ms are needed, and 59,999 gives no outcome. After that, UDP asked for but not
// active is fellBack, while UDP neither asked for nor active is stable.
TEST(AutoUdpStability, OutcomeOfAJournalEntry) {
  auto entry = [](std::int64_t stableMs, bool asked, std::optional<bool> active) {
    AutoObservation o = fx::observation();
    o.stableMs = stableMs;
    o.requested->udpAccel = asked;
    o.effective->udpActive = active;
    return o;
  };
  using O = AutoUdpOutcome;
  auto reconnected = entry(10'000, true, true);
  reconnected.reconnects = 1;
  EXPECT_EQ(AutoUdpStability::outcomeOf(reconnected, AutoLane::tcpPrimary),
            (AutoUdpOutcomeRecord{true, fx::kT, O::unstable}));
  auto errored = entry(10, false, false);
  errored.errorCode = "x";
  EXPECT_EQ(AutoUdpStability::outcomeOf(errored, AutoLane::tcpPrimary)->outcome, O::unstable);
  EXPECT_FALSE(AutoUdpStability::outcomeOf(entry(59'999, true, true), AutoLane::tcpPrimary));
  EXPECT_EQ(AutoUdpStability::outcomeOf(entry(60'000, true, false), AutoLane::tcpPrimary)->outcome,
            O::fellBack);
  EXPECT_EQ(AutoUdpStability::outcomeOf(entry(60'000, true, true), AutoLane::tcpPrimary)->outcome, O::stable);
  EXPECT_EQ(AutoUdpStability::outcomeOf(entry(60'000, false, false), AutoLane::tcpPrimary)->outcome,
            O::stable);
  // Another lane, no stable time or no profiles: no outcome.
  EXPECT_FALSE(AutoUdpStability::outcomeOf(entry(60'000, true, true), AutoLane::restrictedRudp));
  EXPECT_FALSE(AutoUdpStability::outcomeOf(entry(0, true, true), AutoLane::tcpPrimary));
  auto noRequest = entry(60'000, true, true);
  noRequest.requested.reset();
  EXPECT_FALSE(AutoUdpStability::outcomeOf(noRequest, AutoLane::tcpPrimary));
}

// The floor flag takes part in equality, so the same two rates with and without it are different
// values.
TEST(AutoRates, TextForm) {
  EXPECT_EQ((AutoRates{1000, 500, true}).toString(), "AutoRates(1000 down, 500 up, floor)");
  EXPECT_EQ((AutoRates{1000, 500, false}).toString(), "AutoRates(1000 down, 500 up)");
  EXPECT_NE((AutoRates{1000, 500, false}), (AutoRates{1000, 500, true}));
}

}  // namespace
}  // namespace qb
