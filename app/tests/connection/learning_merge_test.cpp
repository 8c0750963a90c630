/*
 * Checks how the learned state of an account is settled when two steps worked on it at once. Each
 * merge case gives settleLearning the state a change began with, the state stored by now and the
 * state the change ended with, and a check reads the result. The small builders make states that
 * differ in one point, and the readers turn a result into a number or a list that is easy to
 * compare. Two further tests go below that level: one unites two incumbent records directly, the
 * other moves an entry to a key that is already taken.
 */
#include "app/connection/learning_merge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::app {
namespace {

namespace fx = evidence_fixtures;
namespace md = learning_merge_detail;

// Sixty seconds after kT, the time the pending experiments and UDP outcomes below carry, so the
// merge runs later than what it merges.
constexpr std::int64_t kMergeNow = fx::kT + 60'000;

// Differs from fx::context() in the CPU class alone, so the two keys built from them name the same
// circumstances before and after the class is known.
EvidenceContext mergeUnknownContext() {
  EvidenceContext c = fx::context();
  c.cpuClass = CpuCapacityClass::unknown;
  return c;
}
const std::string kMergeKey = fx::context().key();  // class upTo8
const std::string kMergeUnknownKey = mergeUnknownContext().key();

// Gives a pair without half and no retirements; a test that needs retirements fills them in
// afterwards.
AutoIncumbentRecord mergeRecord(int count, std::int64_t sinceMs) {
  AutoIncumbentRecord r;
  r.pair = {count, false};
  r.sinceMs = sinceMs;
  return r;
}

// A time is stored only together with a hint: without `down`, `atMs` is dropped. mergeState({}, 1)
// thus gives a hint without a time, and mergeState({}, {}) an empty state.
AutoIncumbentState mergeState(std::optional<AutoIncumbentRecord> record, std::optional<std::int64_t> down,
                              std::optional<std::int64_t> atMs = std::nullopt) {
  AutoIncumbentState s;
  s.record = std::move(record);
  if (down) s.rateHint = AutoRates{*down, 1000, false};
  s.rateHintAtMs = down ? atMs : std::nullopt;
  return s;
}

// withIncumbent returns the changed state instead of changing `l`, so each result must be assigned
// back. The user is set to kScope, which makes two states built here belong to the same account.
AutoLearning mergeLearningOf(std::initializer_list<std::pair<std::string, AutoIncumbentState>> incumbents) {
  AutoLearning l;
  l.user = fx::kScope;
  for (const auto& [k, s] : incumbents) l = l.withIncumbent(k, s);
  return l;
}

// The session id is the key under which the experiment is found again; the context key ties it to
// an incumbent entry and has to follow when that entry's key is rewritten.
PendingExperiment mergePending(const std::string& session, std::string contextKey = kMergeKey) {
  PendingExperiment p;
  p.sessionId = session;
  p.planId = "p";
  p.contextKey = std::move(contextKey);
  p.atMs = fx::kT;
  return p;
}

// Outcomes differ in their session alone, so a merged list shows which side each one came from.
AutoUdpStability mergeStability(std::initializer_list<const char*> sessions) {
  AutoUdpStability s;
  for (const char* k : sessions) s = s.with(k, {true, fx::kT, AutoUdpOutcome::stable});
  return s;
}

// Takes a pointer so that the result of a find can be passed directly; a key that is not there
// reads as an empty list.
std::vector<std::string> sessionsOf(const AutoUdpStability* s) {
  std::vector<std::string> out;
  if (s)
    for (const auto& [k, r] : s->outcomes()) out.push_back(k);
  return out;
}

// Keeps the order of the stored entries, which the pending case compares as well.
std::vector<std::string> pendingKeysOf(const AutoLearning& l) {
  std::vector<std::string> out;
  for (const auto& [k, p] : l.pending) out.push_back(k);
  return out;
}

// -1 stands for a missing key as well as for an entry without a hint; a test that must tell them
// apart asks contains().
int hintOf(const AutoLearning& l, const std::string& key) {
  const AutoIncumbentState* s = l.incumbents.find(key);
  return s && s->rateHint ? static_cast<int>(s->rateHint->down) : -1;
}

int pairOf(const AutoLearning& l, const std::string& key) {
  const AutoIncumbentState* s = l.incumbents.find(key);
  return s && s->record ? s->record->pair.count : -1;
}

// The merge is three-way: what `updated` has different from `base` is the change's own work and
// wins, the rest is taken from `current`. Comparing `updated` with `current` alone would not do,
// since a difference could then come from either side.
TEST(LearningMerge, KeepsWhatOthersStoredUnlessTheChangeTouchedTheSameKey) {
  // Serves as `updated` in two cases with opposite results. With a base that lacks the row, the
  // change added it and it is stored; with a base that has it, the change only carried it, and a
  // row gone from `current` must not come back.
  const AutoLearning withRow = [] {
    AutoLearning l = mergeLearningOf({});
    l.evidence = l.evidence.appended(fx::passiveRow(), kMergeNow);
    return l;
  }();
  AutoLearning otherUser = mergeLearningOf({{"a", {}}});
  otherUser.user = fx::kOtherScope;
  const auto withCursor = [](AutoLearning l, std::int64_t seq) {
    l.cursor = AutoJournalCursor{"e1", seq};
    return l;
  };
  // The entry under the unknown class is the later one in both times (5 against 1, 9 against 1).
  // That the classed entry still keeps 6 and 600 shows that the times do not decide here.
  AutoLearning classed = mergeLearningOf({{kMergeUnknownKey, mergeState(mergeRecord(2, 5), 200, 9)},
                                          {kMergeKey, mergeState(mergeRecord(6, 1), 600, 1)}});
  // The plan context and the pending experiment refer to the unknown class too, so the check can
  // see that they move along with the incumbent.
  classed = classed.withPlanContext("plan", mergeUnknownContext())
                .withPending(mergePending("e1:1", kMergeUnknownKey));
  const AutoLearning classedNoHint =
      mergeLearningOf({{kMergeUnknownKey, mergeState(mergeRecord(2, 5), 200, 9)},
                       {kMergeKey, mergeState(mergeRecord(6, 1), {})}});

  struct Case {
    const char* what;
    AutoLearning base, current, updated;
    std::optional<CpuCapacityClass> cpuClass;
    bool replaceOtherAccount;
    std::function<void(const AutoLearning&)> check;
  } cases[] = {
      {"the change's rate hint beside another step's record",
       mergeLearningOf({{"k", mergeState(mergeRecord(4, 1), 100)}}),
       mergeLearningOf({{"k", mergeState(mergeRecord(8, 2), 100)}}),
       mergeLearningOf({{"k", mergeState(mergeRecord(4, 1), 900)}}),
       {},
       false,
       [](const AutoLearning& l) {
         // Base and updated both hold count 4, so the change did not touch the record and the
         // stored 8 stays. The hint went from 100 to 900 in the change and is taken from it.
         EXPECT_EQ(pairOf(l, "k"), 8);
         EXPECT_EQ(hintOf(l, "k"), 900);
       }},
      {"keys of both sides",
       mergeLearningOf({}),
       mergeLearningOf({{"a", {}}}),
       mergeLearningOf({{"b", mergeState({}, 5)}, {"c", {}}}),
       {},
       false,
       [](const AutoLearning& l) {
         EXPECT_TRUE(l.incumbents.contains("a"));
         EXPECT_TRUE(l.incumbents.contains("b"));
         EXPECT_FALSE(l.incumbents.contains("c"));  // an empty state is no change
       }},
      {"another account's change dropped",
       mergeLearningOf({}),
       otherUser,
       mergeLearningOf({{"b", {}}}),
       {},
       false,
       [otherUser](const AutoLearning& l) { EXPECT_EQ(l.toText(), otherUser.toText()); }},
      {"another account replaced when asked",
       mergeLearningOf({}),
       otherUser,
       mergeLearningOf({{"b", {}}}),
       {},
       true,
       [](const AutoLearning& l) { EXPECT_EQ(l.user, fx::kScope); }},
      {"pending: settled ones leave, new ones join, others' stay",
       mergeLearningOf({}).withPending(mergePending("e1:1")),
       mergeLearningOf({}).withPending(mergePending("e1:1")).withPending(mergePending("e1:3")),
       mergeLearningOf({}).withPending(mergePending("e1:2")),
       {},
       false,
       [](const AutoLearning& l) {
         // e1:1 is in the base but not in the updated state: the change settled it, so it leaves
         // although `current` still has it. e1:3 is in `current` alone and stays, and e1:2 joins
         // behind it.
         EXPECT_EQ(pendingKeysOf(l), (std::vector<std::string>{"e1:3", "e1:2"}));
       }},
      {"cursor unmoved by the change",
       withCursor(mergeLearningOf({}), 1),
       withCursor(mergeLearningOf({}), 2),
       withCursor(mergeLearningOf({}), 1),
       {},
       false,
       [](const AutoLearning& l) { EXPECT_EQ(l.cursor->seq, 2); }},
      {"cursor moved by the change",
       withCursor(mergeLearningOf({}), 1),
       withCursor(mergeLearningOf({}), 2),
       withCursor(mergeLearningOf({}), 3),
       {},
       false,
       [](const AutoLearning& l) { EXPECT_EQ(l.cursor->seq, 3); }},
      {"a row the change added",
       mergeLearningOf({}),
       mergeLearningOf({}),
       withRow,
       {},
       false,
       [](const AutoLearning& l) { EXPECT_EQ(l.evidence.rows().size(), 1u); }},
      {"a row the change only carried",
       withRow,
       mergeLearningOf({}),
       withRow,
       {},
       false,
       [](const AutoLearning& l) { EXPECT_TRUE(l.evidence.rows().empty()); }},
      {"UDP outcomes of both sides",
       mergeLearningOf({}).withUdpStability("k", mergeStability({"s1"})),
       mergeLearningOf({}).withUdpStability("k", mergeStability({"s1", "s2"})),
       mergeLearningOf({}).withUdpStability("k", mergeStability({"s1", "s3"})),
       {},
       false,
       [](const AutoLearning& l) {
         // s1 is known to all three states and appears once; s2 comes from the stored state and s3
         // from the change.
         EXPECT_EQ(sessionsOf(l.udpStability.find("k")), (std::vector<std::string>{"s1", "s2", "s3"}));
       }},
      {"CPU class: the classed entry keeps its record and its hint", classed, classed, classed,
       CpuCapacityClass::upTo8, false,
       [](const AutoLearning& l) {
         EXPECT_FALSE(l.incumbents.contains(kMergeUnknownKey));
         EXPECT_EQ(pairOf(l, kMergeKey), 6);
         EXPECT_EQ(hintOf(l, kMergeKey), 600);
         EXPECT_EQ(l.planContexts.find("plan")->cpuClass, CpuCapacityClass::upTo8);
         EXPECT_EQ(l.pending.find("e1:1")->contextKey, kMergeKey);
       }},
      {"CPU class: a classed entry without a hint takes the other's", classedNoHint, classedNoHint,
       classedNoHint, CpuCapacityClass::upTo8, false,
       [](const AutoLearning& l) {
         // Record and hint are settled apart: the classed record 6 stays, and the hint 200 comes
         // over from the entry of the unknown class.
         EXPECT_EQ(pairOf(l, kMergeKey), 6);
         EXPECT_EQ(hintOf(l, kMergeKey), 200);
       }},
      {"CPU class unknown changes nothing", classed, classed, classed, CpuCapacityClass::unknown, false,
       [classed](const AutoLearning& l) { EXPECT_EQ(l.toText(), classed.toText()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(settleLearning(c.base, c.current, c.cpuClass, c.updated, kMergeNow, c.replaceOtherAccount));
  }
}

TEST(LearningMerge, PeerRecordsUniteTheirRetirements) {
  AutoIncumbentRecord first = mergeRecord(8, 100);
  // 6 is retired here but is the pair of the second, newer record, so it must drop out of the
  // united list.
  first.retired = {{4, false}, {6, false}};
  first.retiredUntil = {{{4, false}, {2, 500}}};
  AutoIncumbentRecord second = mergeRecord(6, 200);
  // 2 is retired without an entry in retiredUntil, which leaves its end to be derived from this
  // record's start at 200.
  second.retired = {{4, false}, {2, false}};
  second.retiredUntil = {{{4, false}, {1, 900}}};
  const AutoIncumbentRecord merged = md::mergePeerRecords(first, second);
  EXPECT_EQ(merged.pair.count, 6);  // the newer record
  EXPECT_EQ(merged.sinceMs, 200);
  // The kept pair is not retired; 4 without half once, larger count, later end.
  EXPECT_EQ(merged.retired, (std::vector<AutoCountCandidate>{{4, false}, {2, false}}));
  ASSERT_TRUE(merged.retirementOf({4, false}));
  // The two halves come from different records: the count 2 from the first, the end 900 from the
  // second.
  EXPECT_EQ(*merged.retirementOf({4, false}), (AutoRetirement{2, 900}));
  // A retirement without its time ends 30 days after its record's start.
  EXPECT_EQ(*merged.retirementOf({2, false}), (AutoRetirement{1, 200 + 2'592'000'000}));

  // A tie makes the first the newer; a plain merge keeps the kept record's
  // history and takes the other's retirements only when it has none.
  EXPECT_EQ(md::mergePeerRecords(mergeRecord(3, 5), mergeRecord(5, 5)).pair.count, 3);
  // Unlike the peer merge, the first record is kept although the second is newer (5 against 200).
  const AutoIncumbentRecord plain = md::mergeRecords(mergeRecord(3, 5), second);
  EXPECT_EQ(plain.pair.count, 3);
  EXPECT_EQ(plain.retired, second.retired);

  // The united list stays readable: a ninth retired pair would spoil the record.
  AutoIncumbentRecord many1 = mergeRecord(1, 10), many2 = mergeRecord(1, 20);
  // Gives 2 to 9 in the first record and 12 to 19 in the second: eight each, with none in common,
  // so the union of sixteen has to be cut.
  for (int i = 2; i <= 9; ++i) {
    many1.retired.push_back({i, false});
    many1.retiredUntil.push_back({{i, false}, {1, 1000 + i}});
    many2.retired.push_back({i + 10, false});
    many2.retiredUntil.push_back({{i + 10, false}, {1, 2000 + i}});
  }
  const AutoIncumbentRecord bounded = md::mergePeerRecords(many1, many2);
  EXPECT_EQ(bounded.retired.size(), AutoIncumbentRecord::kMaxPairs);
  // The round trip through the map proves that the shortened list is accepted by the reader, not
  // just that it has the right size.
  EXPECT_TRUE(AutoIncumbentRecord::tryParse(bounded.toMap()));
  // 19 comes from the newer record and ends at 2009; 9 comes from the older one and ends at 1009,
  // and is among those cut.
  EXPECT_TRUE(bounded.retirementOf({19, false}));
  EXPECT_FALSE(bounded.retirementOf({9, false}));
}

TEST(LearningMerge, PeerKeysKeepTheLaterRateHint) {
  // Of the three rewrites only the one for keys does anything here: it sends "a" to "b". Evidence
  // passes through unchanged, and the other keys get no new name.
  const LearningKeyRewrite toB{
      [](const EvidenceContext&) -> std::optional<EvidenceContext> { return std::nullopt; },
      [](const AutoEvidenceStore& e) { return e; },
      [](std::string_view k) -> std::optional<std::string> {
        if (k == "a") return std::string("b");
        return std::nullopt;
      }};
  struct Case {
    const char* what;
    AutoIncumbentState moving, there;
    bool peers;
    int hint;
  } cases[] = {
      {"later hint moves in", mergeState({}, 1, 20), mergeState({}, 2, 10), true, 1},
      {"a tie keeps the one there", mergeState({}, 1, 10), mergeState({}, 2, 10), true, 2},
      {"no time counts as earliest", mergeState({}, 1), mergeState({}, 2, 1), true, 2},
      {"without peers the one there stays", mergeState({}, 1, 20), mergeState({}, 2, 10), false, 2},
      {"nothing there: the moving one", mergeState({}, 1, 20), mergeState({}, {}), false, 1},
  };
  for (const auto& c : cases) {
    // "b" is already taken when "a" moves there, so the two states collide and one hint has to
    // give way.
    const AutoLearning l = mergeLearningOf({{"b", c.there}, {"a", c.moving}});
    const AutoLearning out = adoptKeys(l, toB, c.peers);
    EXPECT_FALSE(out.incumbents.contains("a")) << c.what;
    EXPECT_EQ(hintOf(out, "b"), c.hint) << c.what;
  }
}

}  // namespace
}  // namespace qb::app
