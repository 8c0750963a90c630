/*
 * Drives chooseAutoProfile with made-up session rows and checks the reasons, the profile, the
 * record and the test it asks for. The fixtures build an input without obstacles and append rows
 * with rising session numbers and times, against which rounds, start times and evidence keys are
 * checked. A decision's record carries the state forward: tests that span several decisions store
 * it as the incumbent of the next input. The count ladder and UDP acceleration each have their own
 * fixture, and the two script tests run either one through a whole cycle.
 */
#include "qb_core/optimizer/profile_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "qb_core/optimizer/evidence_rounds.hpp"
#include "qb_core/optimizer/udp_choice.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb {
namespace {

namespace cfx = evidence_fixtures;
using ChoiceReasons = std::vector<AutoReason>;

// One day in milliseconds, the unit of the times and deadlines in these tests.
constexpr std::int64_t kChoiceDay = 86'400'000;
constexpr std::int64_t kChoiceT0 = cfx::kT;
constexpr AutoCountCandidate kEightHalf{8, true};
constexpr AutoCountCandidate kFourHalf{4, true};

AutoOptimizationInput choiceInput() {
  AutoOptimizationInput in;
  in.context = cfx::context();
  in.context.cap =
      EvidenceCap{cfx::kCapRevision, DirectionalLimit::unknownLimit(), DirectionalLimit::unknownLimit()};
  // The input's cap has to equal the one in the evidence context. If they differ, the decision
  // stops with capMismatch, as the gate table below shows.
  in.cap = in.context.cap;
  in.laneCaps.supported = true;
  // (2, half) is left out because a half pair of two is below the half-duplex floor.
  in.laneCaps.candidates = {{8, true}, {4, true}, {8, false}, {4, false}, {2, false}};
  in.laneCaps.udpAccel = false;
  in.ledger = AutoLedgerView{3, 10'000'000'000, std::nullopt, std::nullopt};
  in.budgetSignals = AutoBudgetSignals{false, false, false};
  // Rows start just after kChoiceT0, so they are about ten days old at decision time: well inside
  // 30 days, but older than the seven days after which an open UDP round expires.
  in.nowMs = kChoiceT0 + 10 * kChoiceDay;
  return in;
}

// A rankable plain row of session i: `pair` asked and granted, these rates.
QualifiedObservation choiceRow(const AutoOptimizationInput& in, std::int64_t i, AutoCountCandidate pair,
                               std::int64_t atMs, double down, double up) {
  AutoObservation o = cfx::observation(i, i, "e1", atMs);
  // Request, grant and live connections all name the same pair, so the row counts for that pair.
  // Tests for a short grant or an inactive path change these fields afterwards.
  o.requested->count = pair.count;
  o.requested->half = pair.half;
  o.effective->qosSent = false;
  o.effective->grantedConnections = pair.count;
  o.effective->liveConnections = pair.count;
  o.effective->halfActive = pair.half;
  QualifiedObservation row = cfx::measuredRow(o, in.context);
  // Both optionals are dereferenced without a check, so measuredRow must have filled the download
  // and the upload.
  for (auto* w : {&*row.download, &*row.upload}) {
    w->steadyMs = 8'000;  // the rate in bit/s is the steady byte count
    // Over 8 s the bits per second equal the bytes: 100e6 bytes times 8 bits, divided by 8 s, is
    // 100e6 bit/s. The rates passed in can therefore be read directly as bit/s.
    w->steadyBytes = static_cast<std::int64_t>(w->direction == WitnessDirection::download ? down : up);
    // One byte more than the steady count, so the steady part stays smaller than the whole
    // transfer.
    w->bytes = *w->steadyBytes + 1;
    w->method = "chunked-v1";
  }
  return row;
}

// seq and at are raised before each row is built, so no two rows share a session number or a time,
// and at is the time of the newest row. The checks for sinceMs == at + 1 rely on this.
struct ChoiceFixture {
  AutoOptimizationInput in = choiceInput();
  std::int64_t seq = 0;
  std::int64_t at = kChoiceT0;

  // n sessions of each pair, alternating, at these rates.
  void round(AutoCountCandidate a, double aDown, AutoCountCandidate b, double bDown, int n = 5) {
    // Uploads are a fifth of the download on both sides, so the two directions differ by the same
    // proportion and cannot contradict each other. Five sessions a side complete one round, hence
    // the default for n.
    for (int i = 0; i < n; ++i) {
      in.rows.push_back(choiceRow(in, ++seq, a, ++at, aDown, aDown / 5));
      in.rows.push_back(choiceRow(in, ++seq, b, ++at, bDown, bDown / 5));
    }
  }
  void sessions(AutoCountCandidate p, double down, int n = 5) {
    for (int i = 0; i < n; ++i) in.rows.push_back(choiceRow(in, ++seq, p, ++at, down, down / 5));
  }
  void incumbent(AutoCountCandidate p, std::int64_t sinceMs = kChoiceT0) {
    // This replaces the whole record, including retirements and UDP state, so call it before
    // setting any of those.
    AutoIncumbentRecord r;
    r.pair = p;
    r.sinceMs = sinceMs;
    in.incumbent = r;
  }
  std::vector<std::string> keysFrom(std::size_t from) const {
    // The keys come from the library's own helper, so a test compares which rows were used and not
    // how a key is spelled. from must not exceed the number of rows.
    EvidenceRowList rows(in.rows.begin() + static_cast<std::ptrdiff_t>(from), in.rows.end());
    return optimizer_detail::keys(rows);
  }
};

TEST(ProfileChoice, APromotionAtNinetySevenPercent) {
  ChoiceFixture f;
  f.incumbent(kEightHalf);
  // The lower count may be slightly slower and still win: 97 against 100 is exactly enough, while
  // the 96.9 of the next test loses.
  f.round(kEightHalf, 100e6, kFourHalf, 97e6);
  const AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::promoted, AutoReason::promotionCheck}));
  EXPECT_EQ(d.pair, kFourHalf);
  EXPECT_EQ(d.profile, optimizer_detail::profileOf(kFourHalf));
  EXPECT_EQ(d.confidence, AutoConfidence::compared);
  ASSERT_TRUE(d.experiment);
  // A promotion is provisional. The decision asks at once for a baseline test of the new pair,
  // whose sessions feed the promotion check.
  EXPECT_EQ(d.experiment->purpose, AutoExperimentPurpose::baseline);
  EXPECT_EQ(d.experiment->pair, kFourHalf);
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.record->pair, kFourHalf);
  EXPECT_EQ(d.record->previous, std::vector<AutoCountCandidate>{kEightHalf});
  // One millisecond after the newest row, so the rows that earned the promotion are not counted
  // again as its check. They stay reachable through promotionKeys.
  EXPECT_EQ(d.record->sinceMs, f.at + 1);
  EXPECT_EQ(d.record->promotionKeys, f.keysFrom(0));
  EXPECT_EQ(d.evidenceKeys, f.keysFrom(0));
}

TEST(ProfileChoice, TwoLostRoundsRetireTheChallenger) {
  ChoiceFixture f;
  f.incumbent(kEightHalf);
  f.round(kEightHalf, 100e6, kFourHalf, 96.9e6);
  AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons,
            (ChoiceReasons{AutoReason::roundFailed, AutoReason::baselineNeeded, AutoReason::incumbentKept}));
  EXPECT_EQ(d.profile, optimizer_detail::profileOf(kEightHalf));
  EXPECT_EQ(d.confidence, AutoConfidence::compared);
  // The first loss writes no record: the lost round is found again from the rows at each decision,
  // so those rows have to stay in the input.
  EXPECT_FALSE(d.record);

  f.round(kEightHalf, 100e6, kFourHalf, 96.9e6);
  d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerRetired, AutoReason::incumbentKept}));
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.record->retired, std::vector<AutoCountCandidate>{kFourHalf});
  ASSERT_TRUE(d.record->retirementOf(kFourHalf));
  // The first retirement lasts 30 days from the time of the decision, whereas sinceMs follows the
  // newest row.
  EXPECT_EQ(*d.record->retirementOf(kFourHalf), (AutoRetirement{1, f.in.nowMs + 30 * kChoiceDay}));
  EXPECT_EQ(d.record->sinceMs, f.at + 1);

  // While retired the challenger is not asked for.
  f.in.incumbent = d.record;
  // The new sinceMs lies after all rows so far, so this answer rests on the stored retirement and
  // not on the lost rounds. Nothing changes, hence no new record.
  d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerRetired, AutoReason::incumbentKept}));
  EXPECT_FALSE(d.record);
}

TEST(ProfileChoice, RetirementBackoffGrowsToFourHundredEightyDays) {
  // times is the number of retirements already on record. The term starts at 30 days and doubles
  // with each one: 30, 60, 120, 240, 480. The count stops at 5 and the term with it, so the last
  // two cases end alike.
  struct Case {
    std::int64_t times;
    AutoRetirement expected;  // untilMs in days from now
  };
  const Case cases[] = {{0, {1, 30}},  {1, {2, 60}},  {2, {3, 120}},
                        {3, {4, 240}}, {4, {5, 480}}, {5, {5, 480}}};
  for (const auto& c : cases) {
    ChoiceFixture f;
    f.incumbent(kEightHalf);
    if (c.times > 0) {
      f.in.incumbent->retired = {kFourHalf};
      // The former retirement ended just before the first row. The challenger may compete again,
      // yet its old count still lengthens the next term.
      f.in.incumbent->retiredUntil = {{kFourHalf, AutoRetirement{c.times, kChoiceT0 - 1}}};
    }
    // Ten sessions a side are two lost rounds in a single step, which is what it takes to retire a
    // challenger.
    f.round(kEightHalf, 100e6, kFourHalf, 90e6, 10);
    const AutoDecision d = chooseAutoProfile(f.in);
    ASSERT_TRUE(d.record) << c.times;
    ASSERT_TRUE(d.record->retirementOf(kFourHalf)) << c.times;
    EXPECT_EQ(*d.record->retirementOf(kFourHalf),
              (AutoRetirement{c.expected.times, f.in.nowMs + c.expected.untilMs * kChoiceDay}))
        << c.times;
  }
}

TEST(ProfileChoice, ThePromotionCheckConfirmsOrDemotes) {
  // The check measures the new pair against the former pair's 100e6, not against its own 97e6 from
  // the promotion. 94e6 is only about 3 % below 97e6 but 6 % below 100e6, so it demotes; 96e6 is 4
  // % below and is confirmed.
  struct Case {
    const char* what;
    double checkDown;
    bool promotionRowsKept;
    ChoiceReasons reasons;
    AutoCountCandidate pair;
  };
  const Case cases[] = {
      {"more than 5 % below", 94e6, true, {AutoReason::demoted}, kEightHalf},
      {"within 5 %",
       96e6,
       true,
       {AutoReason::promotionConfirmed, AutoReason::challengerNotListed, AutoReason::incumbentKept},
       kFourHalf},
      {"no promotion row left",
       50e6,
       false,
       {AutoReason::promotionConfirmed, AutoReason::checkUnjudged, AutoReason::challengerNotListed,
        AutoReason::incumbentKept},
       kFourHalf},
  };
  for (const auto& c : cases) {
    ChoiceFixture f;
    f.in.laneCaps.candidates = {{8, true}, {4, true}};
    f.round(kEightHalf, 100e6, kFourHalf, 97e6);
    AutoDecision promoted = chooseAutoProfile(f.in);
    ASSERT_TRUE(promoted.record) << c.what;
    ASSERT_EQ(promoted.reasons.front(), AutoReason::promoted) << c.what;
    f.in.incumbent = promoted.record;
    // Without the promotion's rows there is nothing to compare with. Even 50e6 is then confirmed,
    // and checkUnjudged marks that no comparison took place.
    if (!c.promotionRowsKept) f.in.rows.clear();

    // Four sessions are one short of the five the check needs, so the decision keeps asking for a
    // baseline test. The fifth, added further down, settles it.
    f.sessions(kFourHalf, c.checkDown, 4);
    AutoDecision d = chooseAutoProfile(f.in);
    // (2, half) is below the half-duplex floor: never a challenger.
    EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::promotionCheck,
                                        AutoReason::incumbentKept}))
        << c.what;
    // discovery takes the place of a missing experiment, so the comparison fails in that case
    // instead of reading an empty optional.
    EXPECT_EQ(d.experiment ? d.experiment->purpose : AutoExperimentPurpose::discovery,
              AutoExperimentPurpose::baseline)
        << c.what;

    f.sessions(kFourHalf, c.checkDown, 1);
    d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.what;
    EXPECT_EQ(d.pair, c.pair) << c.what;
    ASSERT_TRUE(d.record) << c.what;
    // Confirmed or demoted, the start moves past the check's rows and the promotion keys are
    // cleared, so the same promotion is not judged twice.
    EXPECT_EQ(d.record->sinceMs, f.at + 1) << c.what;
    EXPECT_TRUE(d.record->promotionKeys.empty()) << c.what;
    if (c.pair == kEightHalf) {
      // A demotion goes back to the pair kept in previous, empties that list and retires the pair
      // that failed.
      EXPECT_EQ(d.record->pair, kEightHalf);
      EXPECT_TRUE(d.record->previous.empty());
      EXPECT_EQ(d.record->retired, std::vector<AutoCountCandidate>{kFourHalf});
      EXPECT_EQ(d.confidence, AutoConfidence::compared);
    }
  }
}

TEST(ProfileChoice, GatesAndRungs) {
  // change runs after the incumbent (8, half) is set and may alter it too. No rows are added, so
  // each case is settled by the gate or the candidate list alone and the confidence stays none.
  struct Case {
    const char* what;
    std::function<void(AutoOptimizationInput&)> change;
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {"policy revision 2",
       [](AutoOptimizationInput& in) { in.context.policyRevision = 2; },
       {AutoReason::policyRevisionMismatch}},
      {"policy revision 2 on a full-duplex lane",
       [](AutoOptimizationInput& in) {
         in.context.policyRevision = 2;
         // The incumbent (8, half) is no longer listed, so the snap is reported even though the
         // policy revision already stops the decision.
         in.laneCaps.candidates = {{4, false}};
       },
       {AutoReason::policyRevisionMismatch, AutoReason::incumbentSnapped}},
      {"cap changed",
       [](AutoOptimizationInput& in) {
         // Only the input's cap changes here. The context, which describes the evidence, keeps the
         // former one, and the two no longer match.
         in.cap = EvidenceCap{"ffffffffffffffff", DirectionalLimit::limitedTo(1'000'000),
                              DirectionalLimit::unknownLimit()};
       },
       {AutoReason::capMismatch, AutoReason::incumbentKept}},
      {"power saving",
       [](AutoOptimizationInput& in) { in.powerSaving = true; },
       {AutoReason::powerSaving, AutoReason::incumbentKept}},
      {"count 6",
       [](AutoOptimizationInput& in) {
         in.incumbent->pair = {6, false};
         // The pair is listed so that it does not snap to another one. What remains is that a
         // count of 6 has no place on the ladder.
         in.laneCaps.candidates.push_back({6, false});
       },
       {AutoReason::notRankable, AutoReason::incumbentKept}},
      {"count 2",
       [](AutoOptimizationInput& in) {
         in.incumbent->pair = {2, false};
       },
       {AutoReason::ladderBottom, AutoReason::incumbentKept}},
      {"no listed pairs",
       [](AutoOptimizationInput& in) { in.laneCaps.candidates.clear(); },
       // (8, half) is not listed either: it snaps to (8, full).
       {AutoReason::incumbentSnapped, AutoReason::noCandidates, AutoReason::incumbentKept}},
      {"challenger not listed",
       [](AutoOptimizationInput& in) {
         // The challenger keeps the incumbent's half flag: (8, half) looks for (4, half), and a
         // listed (4, full) does not take its place.
         in.laneCaps.candidates = {{8, true}, {4, false}};
       },
       {AutoReason::challengerNotListed, AutoReason::incumbentKept}},
  };
  for (const auto& c : cases) {
    ChoiceFixture f;
    f.incumbent(kEightHalf);
    c.change(f.in);
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.what;
    EXPECT_EQ(d.confidence, AutoConfidence::none) << c.what;
    // A snap alone is not written to a record either. The migration in the next test is a case
    // that is.
    EXPECT_FALSE(d.record) << c.what;
  }
}

TEST(ProfileChoice, AnUnlistedHalfPairBelowFourMigrates) {
  ChoiceFixture f;
  f.in.laneCaps.candidates = {{8, true}, {4, true}};
  f.incumbent({2, true}, kChoiceT0 - kChoiceDay);
  // The history holds the old pair, the other listed pairs and so also the pair it will snap to.
  // The migrated record may keep neither the new incumbent nor a half pair below the floor.
  f.in.incumbent->previous = {{2, true}, {8, true}, {4, true}};
  // A recheck pending for the old pair must not survive the migration, which is checked below.
  f.in.incumbent->recheck = AutoCountRecheck{kChoiceT0, 1, 1, 1, std::nullopt};
  // The expected pair is computed with the library's own snap. The assertion then makes sure that
  // it is a half pair, without which there would be no half migration to test.
  const AutoCountCandidate snapped = optimizer_detail::snap({2, true}, f.in.laneCaps);
  ASSERT_TRUE(snapped.half);
  const AutoDecision d = chooseAutoProfile(f.in);
  // Only the first three reasons belong to the migration; what follows depends on the ladder from
  // the new pair. The size check also keeps the iterator range below valid.
  ASSERT_GE(d.reasons.size(), 3u);
  EXPECT_EQ((ChoiceReasons{d.reasons.begin(), d.reasons.begin() + 3}),
            (ChoiceReasons{AutoReason::incumbentSnapped, AutoReason::halfRaised, AutoReason::halfMigrated}));
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.record->pair, snapped);
  // There are no rows here, so the new pair starts at the time of the decision and not one
  // millisecond after a newest row.
  EXPECT_EQ(d.record->sinceMs, f.in.nowMs);
  EXPECT_FALSE(d.record->recheck);
  for (const auto& p : d.record->previous) {
    EXPECT_NE(p, snapped);
    EXPECT_FALSE(optimizer_detail::halfBelowFloor(p));
  }
}

TEST(ProfileChoice, GrantBelowRequest) {
  const AutoCountCandidate granted{6, false};
  // A single session with a smaller grant changes nothing. After two of them the granted pair
  // becomes the incumbent.
  for (int sessions : {1, 2}) {
    ChoiceFixture f;
    f.incumbent(kEightHalf);
    f.in.laneCaps.candidates.push_back(granted);
    for (int i = 0; i < sessions; ++i) {
      QualifiedObservation row = choiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 50e6, 10e6);
      // The request still says (8, half); only the effective side reports six full-duplex
      // connections.
      row.observation.effective->grantedConnections = 6;
      row.observation.effective->liveConnections = 6;
      row.observation.effective->halfActive = false;
      f.in.rows.push_back(row);
    }
    const AutoDecision d = chooseAutoProfile(f.in);
    if (sessions == 1) {
      EXPECT_EQ(d.pair, kEightHalf);
      EXPECT_EQ(std::count(d.reasons.begin(), d.reasons.end(), AutoReason::grantBelowRequest), 0);
    } else {
      EXPECT_EQ(d.pair, granted);
      // Once adopted, a count of 6 meets the same limit as in the gate table: it cannot be ranked,
      // so no test is offered.
      EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::grantBelowRequest, AutoReason::notRankable,
                                          AutoReason::incumbentKept}));
    }
  }
}

TEST(ProfileChoice, StepUpNote) {
  // newest is the download of one session under a cap of 100e6. At 89 % of the cap the step-up
  // note appears, at 91 % it does not. Without CPU samples the note is stepUpBlockedCpu; the CPU
  // gate test gets stepUpNotAvailableV1 at the same rate from a machine with room.
  struct Case {
    double newest;
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {89e6, {AutoReason::roundInProgress, AutoReason::stepUpBlockedCpu, AutoReason::challengerOffered}},
      {91e6, {AutoReason::roundInProgress, AutoReason::challengerOffered}},
  };
  for (const auto& c : cases) {
    ChoiceFixture f;
    // Set the cap before adding rows: choiceRow copies from the context as it is at that moment,
    // and the input's cap has to match it.
    f.in.context.cap = EvidenceCap{cfx::kCapRevision, DirectionalLimit::limitedTo(100'000'000),
                                   DirectionalLimit::unknownLimit()};
    f.in.cap = f.in.context.cap;
    f.incumbent(kEightHalf);
    f.sessions(kEightHalf, c.newest, 1);
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.newest;
    EXPECT_EQ(d.profile, optimizer_detail::profileOf(kFourHalf)) << c.newest;  // the challenger is offered
    // An offer does not change the incumbent: pair stays at (8, half) while profile already
    // carries the setting to test.
    EXPECT_EQ(d.pair, kEightHalf);
  }
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// A session that waited for the UDP path; with `accel` it ran accelerated.
QualifiedObservation udpChoiceRow(const AutoOptimizationInput& in, std::int64_t i, AutoCountCandidate pair,
                                  std::int64_t atMs, double down, bool accel,
                                  std::optional<double> up = std::nullopt) {
  QualifiedObservation row = choiceRow(in, i, pair, atMs, down, up.value_or(down / 5));
  // The UDP state is written alike to the request, the effective values and both witnesses, so
  // that the row does not contradict itself. Tests that need a contradiction make it afterwards.
  row.observation.requested->udpAccel = accel;
  auto& e = *row.observation.effective;
  e.udpAccelRequested = accel;
  e.udpActive = accel;
  e.dataPath = accel ? EffectiveDataPath::udpAccel : EffectiveDataPath::tcp;
  for (auto* w : {&*row.download, &*row.upload}) {
    w->udpPathWaited = true;
    w->udpActive = accel;
    w->dataPath = e.dataPath;
  }
  return row;
}

// With (8, half) as the only listed pair the count ladder has no challenger. The UDP rules then
// decide alone, and challengerNotListed turns up in many of the expected reasons.
struct UdpChoiceFixture : ChoiceFixture {
  UdpChoiceFixture() {
    in.laneCaps.candidates = {{8, true}};
    in.laneCaps.udpAccel = true;
    in.udpAccelCandidate = true;
    incumbent(kEightHalf);
  }
  // n plain sessions and n accelerated ones, alternating (uploads a fifth of
  // the download unless given).
  void udpRound(double plainDown, double accelDown, int n = 5, std::optional<double> up = std::nullopt) {
    // The plain session comes first in each pair, so both sides hold equally many rows after every
    // pass.
    for (int i = 0; i < n; ++i) {
      in.rows.push_back(udpChoiceRow(in, ++seq, kEightHalf, ++at, plainDown, false, up));
      in.rows.push_back(udpChoiceRow(in, ++seq, kEightHalf, ++at, accelDown, true, up));
    }
  }
};

TEST(ProfileChoiceUdp, StartsOnForTheTcpPrimaryLane) {
  UdpChoiceFixture f;
  // With the candidate switch off, acceleration can only come from the starts-on rule. Clearing
  // the incumbent makes this a first decision, hence coldReference.
  f.in.udpAccelCandidate = false;
  f.in.udpStartsOn = true;
  f.in.incumbent.reset();
  AutoDecision d = chooseAutoProfile(f.in);
  // With its evidence counted from 30 days back it is re-challenged at once:
  // no rows yet, so a discovery test comes first.
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::coldReference, AutoReason::udpAccelRechallenge,
                                      AutoReason::ratesUnknown, AutoReason::udpAccelIncumbent,
                                      AutoReason::udpAccelStartsOn, AutoReason::incumbentKept}));
  EXPECT_TRUE(d.profile.udpAccel);
  EXPECT_TRUE(d.incumbentUdpAccel);
  ASSERT_TRUE(d.record);
  ASSERT_TRUE(d.record->udp);
  EXPECT_TRUE(d.record->udp->on);
  EXPECT_TRUE(d.record->udp->startedOn);
  EXPECT_EQ(d.record->udp->sinceMs, f.in.nowMs - 30 * kChoiceDay);
  EXPECT_EQ(d.record->udp->pair, kEightHalf);

  // Not on another lane, and not behind a proxy: no UDP reason at all.
  for (bool proxy : {false, true}) {
    UdpChoiceFixture g;
    g.in.udpAccelCandidate = false;
    g.in.udpStartsOn = true;
    if (proxy)
      g.in.context.proxy = true;
    else
      g.in.lane = AutoLane::restrictedRudp;
    // A UDP state that is off and long past its start is left on record. Where the starts-on rule
    // does not apply it must be neither revived nor rewritten, so no record may come back.
    AutoUdpState off;
    off.pair = kEightHalf;
    off.sinceMs = 5;
    g.in.incumbent->udp = off;
    d = chooseAutoProfile(g.in);
    EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::incumbentKept}))
        << proxy;
    EXPECT_FALSE(d.profile.udpAccel);
    EXPECT_FALSE(d.record);
  }
}

TEST(ProfileChoiceUdp, NeverActiveBlocksWithABackoff) {
  // blocks counts the earlier blocks. With none on record the new one lasts 30 days, with two it
  // lasts 120.
  for (std::int64_t blocks : {0, 2}) {
    UdpChoiceFixture f;
    f.in.udpStartsOn = true;
    AutoUdpState on;
    on.on = true;
    on.pair = kEightHalf;
    on.sinceMs = kChoiceT0;
    on.blocks = blocks;
    on.startedOn = true;
    f.in.incumbent->udp = on;
    for (int i = 0; i < 3; ++i) {
      QualifiedObservation row = udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 50e6, true);
      // Acceleration was requested but never became active. Three such sessions are enough to
      // switch it off.
      row.observation.effective->udpActive = false;
      f.in.rows.push_back(row);
    }
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::udpAccelNotActive, AutoReason::udpAccelDemoted}));
    EXPECT_FALSE(d.profile.udpAccel);
    EXPECT_EQ(d.evidenceKeys, f.keysFrom(0));
    ASSERT_TRUE(d.record && d.record->udp);
    EXPECT_FALSE(d.record->udp->on);
    // The block runs from the time of the decision, while sinceMs moves just past the three rows
    // so that they do not count again.
    EXPECT_EQ(d.record->udp->blockedUntilMs, f.in.nowMs + (blocks == 0 ? 30 : 120) * kChoiceDay);
    EXPECT_EQ(d.record->udp->blocks, blocks + 1);
    EXPECT_EQ(d.record->udp->sinceMs, f.at + 1);
  }
}

TEST(ProfileChoiceUdp, CpuRefusalsTurnItOffAndRetireOnTheStartsOnLane) {
  UdpChoiceFixture f;
  f.in.udpStartsOn = true;
  AutoUdpState on;
  on.on = true;
  on.pair = kEightHalf;
  on.sinceMs = f.in.nowMs - kChoiceDay;
  f.in.incumbent->udp = on;
  AutoUdpStability s;
  // Two CPU events from different sessions switch acceleration off without a single session row,
  // and cpuPressure counts together with cpuRefused. Each call's result is assigned back to s to
  // carry both entries.
  s = s.with("s1#cpu", {true, f.in.nowMs - 10, AutoUdpOutcome::cpuRefused});
  s = s.with("s2#cpu", {true, f.in.nowMs - 5, AutoUdpOutcome::cpuPressure});
  f.in.udpStability = s;
  const AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::udpAccelBlockedCpu, AutoReason::udpAccelDemoted}));
  ASSERT_TRUE(d.record && d.record->udp);
  EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay);
  EXPECT_EQ(d.record->udp->retirements, 1);
}

TEST(ProfileChoiceUdp, ChallengeRounds) {
  // accel is compared with plain sessions at 100e6. Acceleration has to be 10 % faster to win a
  // round: 110e6 wins, 109e6 loses. A second lost round in a row retires it.
  struct Case {
    const char* what;
    double accel;
    int rounds;
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {"10 % faster", 110e6, 1, {AutoReason::challengerNotListed, AutoReason::udpAccelPromoted}},
      {"9 % faster",
       109e6,
       1,
       {AutoReason::challengerNotListed, AutoReason::roundFailed, AutoReason::baselineNeeded,
        AutoReason::incumbentKept}},
      {"two lost rounds",
       100e6,
       2,
       {AutoReason::challengerNotListed, AutoReason::udpAccelRetired, AutoReason::incumbentKept}},
  };
  for (const auto& c : cases) {
    UdpChoiceFixture f;
    for (int i = 0; i < c.rounds; ++i) f.udpRound(100e6, c.accel);
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.what;
    // Comparing doubles for equality works here because the value is a copy of the same literal.
    if (c.accel == 110e6) {
      EXPECT_TRUE(d.profile.udpAccel);
      ASSERT_TRUE(d.record && d.record->udp);
      EXPECT_TRUE(d.record->udp->on);
      EXPECT_EQ(d.record->udp->promotionKeys, f.keysFrom(0));
      EXPECT_EQ(d.record->udp->sinceMs, f.at + 1);
    }
    if (c.rounds == 2) {
      ASSERT_TRUE(d.record && d.record->udp) << c.what;
      EXPECT_FALSE(d.record->udp->on);
      EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay);
      EXPECT_EQ(d.record->udp->retirements, 1);
    }
  }
  // Equal uploads: the download alone decides, and exactly 10 % faster wins at
  // every rate.
  for (const double plain : {20e6, 100e6}) {
    // Multiplying before dividing keeps the rates whole: 20e6 * 110 / 100 is exactly 22e6, whereas
    // 1.1 has no exact double and could push the result off the threshold.
    for (const auto& [accel, promoted] : {std::pair{plain * 110 / 100, true}, {plain * 109 / 100, false}}) {
      UdpChoiceFixture f;
      f.udpRound(plain, accel, 5, plain / 5);
      const AutoDecision d = chooseAutoProfile(f.in);
      EXPECT_EQ(d.profile.udpAccel, promoted) << plain << " " << accel;
      EXPECT_EQ(std::count(d.reasons.begin(), d.reasons.end(), AutoReason::udpAccelPromoted),
                promoted ? 1 : 0)
          << plain << " " << accel;
    }
  }
}

TEST(ProfileChoiceUdp, ARoundWithoutNewRowsForSevenDaysIsDropped) {
  UdpChoiceFixture f;
  f.udpRound(100e6, 100e6);  // one lost round
  // Two more sessions a side open a second round that stays unfinished.
  f.udpRound(100e6, 100e6, 2);
  // One millisecond over seven days since the newest row: the open round expires, and the finished
  // one remains lost.
  f.in.nowMs = f.at + 7 * kChoiceDay + 1;
  AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons,
            (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::udpAccelRoundExpired,
                           AutoReason::roundFailed, AutoReason::baselineNeeded, AutoReason::incumbentKept}));
  ASSERT_TRUE(d.record && d.record->udp);
  // The start moves to now and leaves all rows behind, so the finished loss has to be kept as a
  // number or it would be forgotten.
  EXPECT_EQ(d.record->udp->roundsLost, 1);
  EXPECT_EQ(d.record->udp->sinceMs, f.in.nowMs);

  // Exactly seven days is still in time. The record of the first decision was not stored, so this
  // one starts again from the same state.
  f.in.nowMs = f.at + 7 * kChoiceDay;
  d = chooseAutoProfile(f.in);
  // The plain side is not ahead: a plain baseline first.
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::roundFailed,
                                      AutoReason::roundInProgress, AutoReason::baselineNeeded,
                                      AutoReason::incumbentKept}));
  EXPECT_TRUE(d.udpAccelTurn);
  EXPECT_FALSE(d.record);
  // One more plain session puts that side ahead, three to two in the open round, so the
  // accelerated side is next.
  f.in.rows.push_back(udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 100e6, false));
  d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::roundFailed,
                                      AutoReason::roundInProgress, AutoReason::udpAccelOffered}));
  ASSERT_TRUE(d.experiment);
  EXPECT_TRUE(d.experiment->udpAccel);
  EXPECT_TRUE(d.profile.udpAccel);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// Sessions over weeks with each decision's record stored as the caller
// would: the count ladder's promotion, check, demotion and retirement.
TEST(ProfileChoiceScript, CountLadderOverSessions) {
  ChoiceFixture f;
  f.in.laneCaps.candidates = {{8, true}, {4, true}};
  // A decision without a record leaves the stored incumbent as it is. f is captured by reference,
  // so each call sees the rows and the clock as set just before it.
  const auto decide = [&](ChoiceReasons expected, AutoCountCandidate pair) {
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, expected) << d.toString();
    EXPECT_EQ(d.pair, pair) << d.toString();
    if (d.record) f.in.incumbent = d.record;
    return d;
  };

  decide({AutoReason::coldReference, AutoReason::baselineNeeded, AutoReason::ratesUnknown,
          AutoReason::incumbentKept},
         kEightHalf);
  f.round(kEightHalf, 100e6, kFourHalf, 98e6);
  decide({AutoReason::promoted, AutoReason::promotionCheck}, kFourHalf);
  // The check: five sessions of (4, half) more than 5 % slower.
  f.sessions(kFourHalf, 90e6, 5);
  AutoDecision d = decide({AutoReason::demoted}, kEightHalf);
  EXPECT_EQ(*d.record->retirementOf(kFourHalf), (AutoRetirement{1, f.in.nowMs + 30 * kChoiceDay}));
  decide({AutoReason::challengerRetired, AutoReason::incumbentKept}, kEightHalf);

  // 30 days on the challenger is back; two lost rounds retire it for 60.
  f.in.nowMs += 30 * kChoiceDay;
  // New rows have to lie after the jump but not in the future. The two rounds below add 20 rows
  // one millisecond apart, which fits into the last second before now.
  f.at = f.in.nowMs - 1000;
  // The clock stands exactly at the end of the retirement, so the challenger is free from that
  // very millisecond.
  decide({AutoReason::baselineNeeded, AutoReason::incumbentKept}, kEightHalf);
  f.round(kEightHalf, 100e6, kFourHalf, 90e6);
  decide({AutoReason::roundFailed, AutoReason::baselineNeeded, AutoReason::incumbentKept}, kEightHalf);
  f.round(kEightHalf, 100e6, kFourHalf, 90e6);
  d = decide({AutoReason::challengerRetired, AutoReason::incumbentKept}, kEightHalf);
  // The first retirement came from the failed check and this one from two lost rounds, yet both
  // raise the same count: the second term is 60 days.
  EXPECT_EQ(*d.record->retirementOf(kFourHalf), (AutoRetirement{2, f.in.nowMs + 60 * kChoiceDay}));
}

// UDP acceleration on the starts-on lane: on at once, blocked when it never
// comes up, on again after the block, retired after CPU refusals.
TEST(ProfileChoiceScript, UdpStartsOnBlockAndRetire) {
  UdpChoiceFixture f;
  f.in.udpAccelCandidate = false;
  f.in.udpStartsOn = true;
  f.in.incumbent.reset();
  const auto decide = [&](ChoiceReasons expected, bool udp) {
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, expected) << d.toString();
    EXPECT_EQ(d.profile.udpAccel, udp) << d.toString();
    if (d.record) f.in.incumbent = d.record;
    return d;
  };
  const ChoiceReasons startsOn = {AutoReason::udpAccelRechallenge, AutoReason::ratesUnknown,
                                  AutoReason::udpAccelIncumbent, AutoReason::udpAccelStartsOn,
                                  AutoReason::incumbentKept};
  // The first decision differs from the later ones only by coldReference at the front.
  ChoiceReasons cold = startsOn;
  cold.insert(cold.begin(), AutoReason::coldReference);
  decide(cold, true);
  // No rows arrived in between, so the stored record must give the same answer again, without the
  // cold start.
  decide(startsOn, true);

  for (int i = 0; i < 3; ++i) {
    QualifiedObservation row = udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 50e6, true);
    row.observation.effective->udpActive = false;
    f.in.rows.push_back(row);
  }
  AutoDecision d = decide({AutoReason::udpAccelNotActive, AutoReason::udpAccelDemoted}, false);
  EXPECT_EQ(d.record->udp->blockedUntilMs, f.in.nowMs + 30 * kChoiceDay);
  // While the block lasts, the reasons name nothing about UDP. A retirement, further down, is
  // named.
  decide({AutoReason::challengerNotListed, AutoReason::incumbentKept}, false);

  // After the block it starts on again, the block on record.
  f.in.nowMs += 30 * kChoiceDay;
  // The clock is exactly at blockedUntilMs, where the block ends. The count of one block stays on
  // record after the restart.
  d = decide(startsOn, true);
  EXPECT_TRUE(d.record->udp->on);
  EXPECT_EQ(d.record->udp->blocks, 1);

  AutoUdpStability s;
  // Both refusals are dated after the jump of the clock, a few milliseconds before now.
  s = s.with("s1#cpu", {true, f.in.nowMs - 10, AutoUdpOutcome::cpuRefused});
  s = s.with("s2#cpu", {true, f.in.nowMs - 5, AutoUdpOutcome::cpuRefused});
  f.in.udpStability = s;
  d = decide({AutoReason::udpAccelBlockedCpu, AutoReason::udpAccelDemoted}, false);
  EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay);
  decide({AutoReason::challengerNotListed, AutoReason::udpAccelRetired, AutoReason::incumbentKept}, false);
  f.in.nowMs += 30 * kChoiceDay;
  // The refusals are still in udpStability, but they are 30 days old by now and no longer hold
  // acceleration back.
  d = decide(startsOn, true);
  EXPECT_EQ(d.record->udp->retirements, 1);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(ProfileChoiceUdp, ThePromotionCheckConfirmsOrRetires) {
  // The accelerated sessions are judged against the five plain ones named in promotionKeys. 106e6
  // against 100e6 would not win a challenge round, which takes 10 %, but it is enough to confirm a
  // promotion already made. Four sessions leave the check open.
  struct Case {
    const char* what;
    double accel;
    int checkRows;
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {"check pending",
       106e6,
       4,
       {AutoReason::promotionCheck, AutoReason::udpAccelIncumbent, AutoReason::incumbentKept}},
      {"5 % faster",
       106e6,
       5,
       {AutoReason::udpAccelConfirmed, AutoReason::udpAccelIncumbent, AutoReason::challengerNotListed,
        AutoReason::incumbentKept}},
      {"no gain", 100e6, 5, {AutoReason::udpAccelDemoted}},
  };
  for (const auto& c : cases) {
    UdpChoiceFixture f;
    for (int i = 0; i < 5; ++i)
      f.in.rows.push_back(udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 100e6, false));
    AutoUdpState on;
    on.on = true;
    on.pair = kEightHalf;
    // The UDP state starts after the plain rows, so only promotionKeys ties them to the check.
    on.sinceMs = f.at + 1;
    on.promotionKeys = f.keysFrom(0);
    f.in.incumbent->udp = on;
    for (int i = 0; i < c.checkRows; ++i)
      f.in.rows.push_back(udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, c.accel, true));
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.what;
    if (c.checkRows == 4) {
      ASSERT_TRUE(d.experiment) << c.what;
      EXPECT_EQ(d.experiment->purpose, AutoExperimentPurpose::baseline);
      // The pending check asks for sessions with acceleration on, since the plain side is already
      // known from the promotion.
      EXPECT_TRUE(d.experiment->udpAccel);
      EXPECT_EQ(d.confidence, AutoConfidence::baseline);
      EXPECT_FALSE(d.record);
      continue;
    }
    ASSERT_TRUE(d.record && d.record->udp) << c.what;
    EXPECT_EQ(d.record->udp->sinceMs, f.at + 1) << c.what;
    if (c.accel == 100e6) {
      EXPECT_EQ(d.evidenceKeys, f.keysFrom(0)) << c.what;  // the promotion's rows and the check's
      EXPECT_FALSE(d.record->udp->on);
      // A single failed check retires acceleration; there is no second round as there is for a
      // challenge.
      EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay);
      EXPECT_FALSE(d.profile.udpAccel);
    } else {
      // Confirmed, the count stages go on: their keys are the newest rows.
      EXPECT_EQ(d.evidenceKeys, f.keysFrom(5)) << c.what;
      EXPECT_TRUE(d.record->udp->on);
      // Once confirmed, the promotion's keys are dropped, so the next decision does not repeat the
      // check.
      EXPECT_TRUE(d.record->udp->promotionKeys.empty());
      EXPECT_TRUE(d.profile.udpAccel);
    }
  }
}

TEST(ProfileChoiceUdp, TriedTooOftenWithoutUsableRowsIsHeldForADay) {
  UdpChoiceFixture f;
  // Three sessions tried acceleration without giving a usable result, which is enough for the
  // hold.
  for (int i = 0; i < 3; ++i) {
    QualifiedObservation row = udpChoiceRow(f.in, ++f.seq, kEightHalf, ++f.at, 50e6, true);
    row.observation.stableMs = 30'000;  // too short to rank or to count as never active
    f.in.rows.push_back(row);
  }
  AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::udpAccelExposureHold,
                                      AutoReason::incumbentKept}));
  ASSERT_TRUE(d.record && d.record->udp);
  // The hold lasts one day from now. It is neither a block nor a retirement, and acceleration was
  // not on before.
  EXPECT_EQ(d.record->udp->heldUntilMs, f.in.nowMs + kChoiceDay);
  EXPECT_FALSE(d.record->udp->on);

  // With the hold stored, the same three rows must not extend it: the reasons repeat, but no new
  // record is written.
  f.in.incumbent = d.record;
  d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{AutoReason::challengerNotListed, AutoReason::udpAccelExposureHold,
                                      AutoReason::incumbentKept}));
  EXPECT_FALSE(d.record);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// `n` adjacent 3 s samples of an 8-core machine ending at 100 s.
std::vector<CpuSampleV1> choiceCpuSamples(int n, double busyShare, double vpnCores) {
  std::vector<CpuSampleV1> out;
  // i counts down, so the oldest sample comes first. For n = 4 the samples end at 91, 94, 97 and
  // 100 s; the step equals windowMs, so the windows meet without a gap.
  for (int i = n - 1; i >= 0; --i) {
    CpuSampleV1 s;
    s.sampledAtMonoMs = 100'000 - i * 3000;
    s.windowMs = 3000;
    // Cores times the 3 s of the window: a load of 6 cores is 18 CPU seconds per sample.
    s.vpnCpuSeconds = vpnCores * 3.0;
    s.scope = CpuScope::helperAndClient;
    s.completeness = CpuCompleteness::complete;
    s.availableCapacity = 8;
    s.logicalProcessors = 8;
    s.systemBusyFraction = busyShare;
    s.busiestThreadUtilisation = 0.2;
    s.thermalPressure = ThermalPressure::nominal;
    out.push_back(s);
  }
  return out;
}

TEST(ProfileChoice, CpuGate) {
  using R = AutoReason;
  // Of 8 cores, 0.9 busy is 7.2. With 1.0 core for the VPN, 6.2 belong to other programs; with
  // 6.0, only 1.2 do. That split separates the deferring cases from the last one. tunnelQuiet is
  // handed to in.tunnelTraffic unchanged, where true leads to otherLoadDefers and false to
  // cpuPressureTunnelTraffic.
  struct Case {
    const char* what;
    std::vector<CpuSampleV1> samples;
    std::optional<bool> tunnelQuiet;
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {"room to step up",
       choiceCpuSamples(1, 0.5, 1.0),
       true,
       {R::roundInProgress, R::stepUpNotAvailableV1, R::challengerOffered}},
      {"other load, quiet tunnel",
       choiceCpuSamples(4, 0.9, 1.0),
       true,
       {R::otherLoadDefers, R::incumbentKept}},
      {"other load with the tunnel's traffic",
       choiceCpuSamples(4, 0.9, 1.0),
       false,
       {R::cpuPressureTunnelTraffic, R::incumbentKept}},
      {"the VPN's own load",
       choiceCpuSamples(4, 0.9, 6.0),
       true,
       {R::cpuPressurePrefersFewer, R::roundInProgress, R::stepUpBlockedCpu, R::challengerOffered}},
  };
  for (const auto& c : cases) {
    ChoiceFixture f;
    f.in.context.cap = EvidenceCap{cfx::kCapRevision, DirectionalLimit::limitedTo(100'000'000),
                                   DirectionalLimit::unknownLimit()};
    f.in.cap = f.in.context.cap;
    f.incumbent(kEightHalf);
    // 89 % of the cap is where the step-up note appears, so each case also shows whether the gate
    // lets the decision get that far.
    f.sessions(kEightHalf, 89e6, 1);
    f.in.cpuSamples = c.samples;
    f.in.cpuSampleAge = CpuSampleAge{1'000'000};
    f.in.tunnelTraffic = c.tunnelQuiet;
    EXPECT_EQ(chooseAutoProfile(f.in).reasons, c.reasons) << c.what;
  }

  // Under the VPN's own load a UDP incumbent on the starts-on lane is
  // switched off and retired for 30 days.
  UdpChoiceFixture f;
  f.in.udpStartsOn = true;
  AutoUdpState on;
  on.on = true;
  on.pair = kEightHalf;
  on.sinceMs = f.in.nowMs - kChoiceDay;
  f.in.incumbent->udp = on;
  // The same samples as in the table's last case. There they only favour fewer connections; here
  // they switch acceleration off, without any session rows.
  f.in.cpuSamples = choiceCpuSamples(4, 0.9, 6.0);
  f.in.cpuSampleAge = CpuSampleAge{1'000'000};
  f.in.tunnelTraffic = true;
  const AutoDecision d = chooseAutoProfile(f.in);
  EXPECT_EQ(d.reasons, (ChoiceReasons{R::cpuPressurePrefersFewer, R::udpAccelDemoted}));
  ASSERT_TRUE(d.record && d.record->udp);
  EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay);
  EXPECT_FALSE(d.profile.udpAccel);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(ProfileChoiceUdp, TheThirtyDayRechallenge) {
  using R = AutoReason;
  // Acceleration already in use has to show less than a new one: 105e6 against 100e6 keeps it,
  // where a first promotion takes 10 %. pairs is the number of sessions a side, so 5 finish the
  // round and 2 leave it open.
  struct Case {
    const char* what;
    double accel;
    int pairs;
    std::int64_t quietAfter;  // ms from the newest row to now
    ChoiceReasons reasons;
  };
  const Case cases[] = {
      {"5 % faster",
       105e6,
       5,
       1000,
       {R::udpAccelRechallenge, R::udpAccelConfirmed, R::udpAccelIncumbent, R::incumbentKept}},
      {"no faster", 100e6, 5, 1000, {R::udpAccelRechallenge, R::udpAccelDemoted}},
      {"round quiet for a week",
       105e6,
       2,
       kUdpWeekMs + 1,
       {R::udpAccelRechallenge, R::udpAccelRoundExpired, R::udpAccelIncumbent, R::incumbentKept}},
  };
  for (const auto& c : cases) {
    UdpChoiceFixture f;
    AutoUdpState on;
    on.on = true;
    on.pair = kEightHalf;
    // f.at is still the time before the first row, so the state is a full month old when the rows
    // begin and the re-challenge is due.
    on.sinceMs = f.at - kUdpMonthMs;
    f.in.incumbent->udp = on;
    f.udpRound(100e6, c.accel, c.pairs);
    // The fixture's own clock is ten days past the rows, which would already count as a quiet
    // week, so now is set relative to the newest row.
    f.in.nowMs = f.at + c.quietAfter;
    const AutoDecision d = chooseAutoProfile(f.in);
    EXPECT_EQ(d.reasons, c.reasons) << c.what;
    ASSERT_TRUE(d.record && d.record->udp) << c.what;
    if (c.accel == 100e6) {
      EXPECT_FALSE(d.record->udp->on) << c.what;
      // One lost re-challenge round is enough to switch acceleration off and retire it.
      EXPECT_EQ(d.record->udp->retiredUntilMs, f.in.nowMs + 30 * kChoiceDay) << c.what;
    } else {
      EXPECT_TRUE(d.record->udp->on) << c.what;
      // A finished round moves the start just past its rows. An expired one restarts from now, so
      // its two pairs of sessions are left behind.
      EXPECT_EQ(d.record->udp->sinceMs, c.pairs == 5 ? f.at + 1 : f.in.nowMs) << c.what;
      EXPECT_EQ(d.confidence, AutoConfidence::compared) << c.what;
    }
  }
}

}  // namespace
}  // namespace qb
