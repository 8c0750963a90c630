/*
 * Tests the re-check that asks whether the incumbent pair of connection count and half flag still
 * holds up against a previous pair. autoCountRecheckDue names the trigger, either drifted rates or
 * plain age. recheckStage then carries the re-check through its states: it opens a round, waits
 * for rows of both pairs, and lets the round expire, confirm the incumbent or demote it. Between
 * calls the state lives in the record's recheck field and the evidence in the ranked rows, which
 * RecheckFixture holds for the tests. The record helpers retire and copy are checked by
 * themselves.
 */
#include "qb_core/optimizer/count_recheck.hpp"

#include <gtest/gtest.h>

#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb {
namespace {

namespace rfx = evidence_fixtures;

constexpr std::int64_t kRecheckDay = 86'400'000;
constexpr std::int64_t kT0 = rfx::kT;
const AutoCountCandidate kIncumbentPair{4, false};
const AutoCountCandidate kPreviousPair{8, true};

// While openSince is empty no round is open. down and up are the reference rates in bit/s that
// later sessions are measured against.
AutoCountRecheck recheckOf(std::int64_t confirmedAtMs, std::int64_t times = 0,
                           std::optional<std::int64_t> down = std::nullopt,
                           std::optional<std::int64_t> up = std::nullopt,
                           std::optional<std::int64_t> openSince = std::nullopt) {
  return AutoCountRecheck{confirmedAtMs, times, down, up, openSince};
}

// The figures are 1 ms apart in the order of the list, so the last one is the newest. The default
// upload equals the reference used in the tests and cannot cause a drift by itself.
std::vector<AutoRateFigure> recheckFigures(std::int64_t from, std::initializer_list<double> downs,
                                           double up = 10e6) {
  std::vector<AutoRateFigure> out;
  std::int64_t at = from;
  for (double d : downs) out.push_back({at++, d, up});
  return out;
}

// Drift needs five figures since the confirmation whose median is below 85 % of the reference.
// With 100 M as reference, the sorted values 10, 84, 84, 84, 90 have the median 84 M and trigger,
// while a median of exactly 85 M does not.
TEST(CountRecheck, Triggers) {
  const auto re = recheckOf(kT0, 0, 100'000'000, 10'000'000);
  const std::int64_t soon = kT0 + kRecheckDay;
  struct Case {
    const char* what;
    std::int64_t now;
    std::vector<AutoRateFigure> figures;
    std::optional<AutoCountRecheck> re;
    std::optional<AutoRecheckTrigger> expected;
  };
  // These lie 10 to 6 ms before the confirmation, so they do not count however slow they are.
  const std::vector<AutoRateFigure> slowOld = recheckFigures(kT0 - 10, {1e6, 1e6, 1e6, 1e6, 1e6});
  std::vector<AutoRateFigure> slowThenFast = recheckFigures(kT0, {1e6, 1e6, 1e6});
  // Eight figures in all, but the newest five are all at 90 M, which is above the 85 M limit.
  for (const auto& f : recheckFigures(kT0 + 10, {90e6, 90e6, 90e6, 90e6, 90e6})) slowThenFast.push_back(f);
  // The upload case has 8.4 M against a limit of 8.5 M. The age limit is 30 days doubled for each
  // confirmed re-check and capped at 480 days: times 1 gives 60 days, and times 6 would give 1920
  // but stays at 480.
  const Case cases[] = {
      {"median 84 M under 85 M", soon, recheckFigures(kT0, {84e6, 84e6, 84e6, 90e6, 10e6}), re,
       AutoRecheckTrigger::drift},
      {"median 85 M", soon, recheckFigures(kT0, {85e6, 85e6, 85e6, 90e6, 10e6}), re, std::nullopt},
      {"four figures", soon, recheckFigures(kT0, {1e6, 1e6, 1e6, 1e6}), re, std::nullopt},
      {"figures before the confirmation", soon, slowOld, re, std::nullopt},
      {"only the newest five", soon, slowThenFast, re, std::nullopt},
      {"upload drifts", soon, recheckFigures(kT0, {100e6, 100e6, 100e6, 100e6, 100e6}, 8.4e6), re,
       AutoRecheckTrigger::drift},
      {"no reference figures", soon, recheckFigures(kT0, {1e6, 1e6, 1e6, 1e6, 1e6}), recheckOf(kT0),
       std::nullopt},
      {"30 days less 1 ms", kT0 + 30 * kRecheckDay - 1, {}, re, std::nullopt},
      {"30 days", kT0 + 30 * kRecheckDay, {}, re, AutoRecheckTrigger::backstop},
      {"times 1: 60 days less 1 ms", kT0 + 60 * kRecheckDay - 1, {}, recheckOf(kT0, 1), std::nullopt},
      {"times 1: 60 days", kT0 + 60 * kRecheckDay, {}, recheckOf(kT0, 1), AutoRecheckTrigger::backstop},
      {"times 6: 480 days less 1 ms", kT0 + 480 * kRecheckDay - 1, {}, recheckOf(kT0, 6), std::nullopt},
      {"times 6: 480 days", kT0 + 480 * kRecheckDay, {}, recheckOf(kT0, 6), AutoRecheckTrigger::backstop},
      // Without a re-check the age counts from sinceMs (kT0 - 5 days) and
      // the rates are not looked at.
      {"no re-check, 25 days", kT0 + 25 * kRecheckDay, recheckFigures(kT0, {1e6, 1e6, 1e6, 1e6, 1e6}),
       std::nullopt, AutoRecheckTrigger::backstop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autoCountRecheckDue(c.now, c.figures, kT0 - 5 * kRecheckDay, c.re), c.expected) << c.what;
}

// A ranked row of `pair` at `atMs` with these rates.
QualifiedObservation recheckRow(std::int64_t i, AutoCountCandidate pair, std::int64_t atMs, double down,
                                double up = 10e6) {
  AutoObservation o = rfx::observation(i, i, "e1", atMs);
  o.effective->qosSent = false;
  o.effective->grantedConnections = pair.count;
  o.effective->halfActive = pair.half;
  QualifiedObservation row = rfx::measuredRow(o);
  for (auto* w : {&*row.download, &*row.upload}) {
    // Over 8 s the number of bytes equals the rate in bit/s: 40,000,000 bytes are 320,000,000
    // bits, or 40 Mbit/s. The rates can therefore be stored as byte counts directly.
    w->steadyMs = 8'000;
    w->steadyBytes = static_cast<std::int64_t>(w->direction == WitnessDirection::download ? down : up);
    // The total must not be smaller than its steady part, so it is kept one byte larger.
    w->bytes = *w->steadyBytes + 1;
    w->method = "chunked-v1";
  }
  return row;
}

TEST(CountRecheck, FiguresAreRoundedMedians) {
  const std::vector<QualifiedObservation> three = {recheckRow(1, kIncumbentPair, kT0, 10, 5),
                                                   recheckRow(2, kIncumbentPair, kT0, 11, 5),
                                                   recheckRow(3, kIncumbentPair, kT0, 12.5, 5)};
  // A rate of 12.5 bit/s: 25 bytes in 16 s.
  std::vector<QualifiedObservation> rows = three;
  // recheckRow casts to whole bytes and would turn 12.5 into 12, so the fraction is made here: 25
  // bytes are 200 bits, and over 16 s that is 12.5 bit/s. The median of 10, 11 and 12.5 is then
  // 11.
  rows[2].download->steadyBytes = 25;
  rows[2].download->steadyMs = 16'000;
  rows[2].download->bytes = 26;
  EXPECT_EQ(optimizer_detail::recheckFigures(rows, 7, 2), recheckOf(7, 2, 11, 5));
  EXPECT_EQ(optimizer_detail::recheckFigures(std::span(rows).first(2), 7, 2),
            recheckOf(7, 2, 11, 5));  // 10.5 rounds up
  std::vector<QualifiedObservation> noUpload = {rows[0]};
  // A direction without a witness gives no figure, which is not the same as a rate of 0.
  noUpload[0].upload.reset();
  EXPECT_EQ(optimizer_detail::recheckFigures(noUpload, 7, 0), recheckOf(7, 0, 10, std::nullopt));
}

TEST(CountRecheck, RetireBacksOffAndCopyKeepsTheLastEight) {
  AutoIncumbentRecord r;
  r.pair = kIncumbentPair;
  r.previous = {kPreviousPair};
  // The third argument starts the retirement period, and the last one becomes the record's new
  // sinceMs.
  const AutoIncumbentRecord once = optimizer_detail::retire(r, kPreviousPair, kT0, kT0 + 5);
  EXPECT_EQ(once.retired, std::vector<AutoCountCandidate>{kPreviousPair});
  ASSERT_TRUE(once.retirementOf(kPreviousPair));
  EXPECT_EQ(*once.retirementOf(kPreviousPair), (AutoRetirement{1, kT0 + 30 * kRecheckDay}));
  EXPECT_EQ(once.sinceMs, kT0 + 5);
  const AutoIncumbentRecord twice =
      optimizer_detail::retire(optimizer_detail::retire(once, kPreviousPair, kT0, 0), kPreviousPair, kT0, 0);
  // The period doubles with each retirement: 30 days, then 60, then 120 for the third. The pair is
  // still listed only once.
  EXPECT_EQ(*twice.retirementOf(kPreviousPair), (AutoRetirement{3, kT0 + 120 * kRecheckDay}));
  EXPECT_EQ(twice.retired.size(), 1u);

  std::vector<AutoCountCandidate> many;
  for (int c = 1; c <= 10; ++c) many.push_back({c, false});
  const AutoIncumbentRecord trimmed = optimizer_detail::copy(twice, {.previous = many, .retired = many});
  EXPECT_EQ(trimmed.previous.size(), 8u);
  // Of the counts 1 to 10 the last eight stay, so the list now begins with 3.
  EXPECT_EQ(trimmed.previous.front().count, 3);
  EXPECT_TRUE(trimmed.retiredUntil.empty());  // (8, half) is no longer retired
  AutoIncumbentRecord withRecheck = r;
  withRecheck.recheck = recheckOf(1);
  // clearRecheck wins even when a new re-check is passed with it.
  EXPECT_FALSE(optimizer_detail::copy(withRecheck, {.recheck = recheckOf(2), .clearRecheck = true}).recheck);
  EXPECT_EQ(optimizer_detail::copy(withRecheck, {.recheck = recheckOf(2)}).recheck, recheckOf(2));
  EXPECT_EQ(optimizer_detail::copy(withRecheck, {}), withRecheck);
}

// Holds the input of recheckStage with the incumbent (4, full) and two previous pairs, of which
// (8, half) is the challenger. Tests set the time, the re-check and the rows, then call run.
struct RecheckFixture {
  AutoOptimizationInput input;
  AutoIncumbentRecord working;
  std::vector<QualifiedObservation> ranked;
  std::vector<QualifiedObservation> pairRows;

  RecheckFixture() {
    input.context = rfx::context();
    input.cap = input.context.cap;
    working.pair = kIncumbentPair;
    working.previous = {AutoCountCandidate{2, false}, kPreviousPair};
    working.sinceMs = kT0;
  }
  // reasons is appended to and not cleared, so a test that reuses its vector has to empty it
  // between runs.
  RecheckStage run(std::vector<AutoReason>& reasons, bool udpOn = false) {
    // Rebuilt from ranked on each call, so a test may change the ranked rows between two runs.
    pairRows.clear();
    for (const auto& r : ranked)
      if (optimizer_detail::pairOfRow(r) == kIncumbentPair) pairRows.push_back(r);
    RecheckStageArgs args{kIncumbentPair, pairRows, ranked, kPreviousPair, udpOn, nullptr};
    return optimizer_detail::recheckStage(input, working, args, reasons);
  }
};

TEST(CountRecheck, OpensByAgeOrDrift) {
  RecheckFixture f;
  // One millisecond short of the first age limit, so nothing may open yet.
  f.input.nowMs = kT0 + 30 * kRecheckDay - 1;
  std::vector<AutoReason> reasons;
  RecheckStage s = f.run(reasons);
  EXPECT_FALSE(s.changed);
  EXPECT_FALSE(s.open);
  EXPECT_TRUE(reasons.empty());

  // 30 days after the record's start: a new re-check from sinceMs, times 0.
  f.input.nowMs = kT0 + 30 * kRecheckDay;
  s = f.run(reasons);
  EXPECT_EQ(reasons, (std::vector<AutoReason>{AutoReason::countRecheckDue, AutoReason::countRecheck}));
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(s.open);
  EXPECT_FALSE(s.round);
  EXPECT_EQ(s.challenger, kPreviousPair);
  // A record that never had a re-check gets one dated from its sinceMs, without reference rates,
  // and opened now.
  EXPECT_EQ(s.working.recheck, recheckOf(kT0, 0, std::nullopt, std::nullopt, f.input.nowMs));

  // Five slower sessions of the incumbent since its confirmation: drift.
  f.working.recheck = recheckOf(kT0, 1, 100'000'000, 10'000'000);
  // 80 M is below 85 % of the 100 M reference. Only one day has passed, so age cannot be the
  // trigger here.
  for (int i = 1; i <= 5; ++i) f.ranked.push_back(recheckRow(i, kIncumbentPair, kT0 + i, 80e6));
  f.input.nowMs = kT0 + kRecheckDay;
  reasons.clear();
  s = f.run(reasons);
  EXPECT_EQ(reasons, (std::vector<AutoReason>{AutoReason::countRecheckDrift, AutoReason::countRecheck}));
  // Opening sets only openSince. The confirmation time, the count and the references stay as they
  // were.
  EXPECT_EQ(s.working.recheck, recheckOf(kT0, 1, 100'000'000, 10'000'000, f.input.nowMs));
}

TEST(CountRecheck, AnOpenRoundWaitsSevenDaysForItsNextRow) {
  RecheckFixture f;
  const std::int64_t open = kT0 + 40 * kRecheckDay;
  f.working.recheck = recheckOf(kT0, 2, 50'000'000, 10'000'000, open);
  f.ranked.push_back(recheckRow(1, kIncumbentPair, open - 1, 40e6));  // before the re-check opened
  for (int i = 2; i <= 6; ++i) f.ranked.push_back(recheckRow(i, kIncumbentPair, open + i, 40e6));
  for (int i = 7; i <= 9; ++i) f.ranked.push_back(recheckRow(i, kPreviousPair, open + i, 40e6));
  // The last row of the loops above has the time open + 9, and the waiting time runs from it.
  const std::int64_t newest = open + 9;

  std::vector<AutoReason> reasons;
  // Exactly seven days are still in time, and one millisecond more ends the round.
  f.input.nowMs = newest + 7 * kRecheckDay;
  RecheckStage s = f.run(reasons);
  EXPECT_EQ(reasons, std::vector<AutoReason>{AutoReason::countRecheck});
  EXPECT_TRUE(s.open);
  ASSERT_TRUE(s.round);
  // Rows 2 to 6 are the incumbent's side and rows 7 to 9 the challenger's. Row 1 came before the
  // opening and is left out.
  EXPECT_EQ(s.round->a.size(), 5u);
  EXPECT_EQ(s.round->b.size(), 3u);
  EXPECT_FALSE(s.changed);

  reasons.clear();
  f.input.nowMs = newest + 7 * kRecheckDay + 1;
  s = f.run(reasons);
  EXPECT_EQ(reasons, std::vector<AutoReason>{AutoReason::countRecheckExpired});
  EXPECT_FALSE(s.open);
  EXPECT_TRUE(s.changed);
  // An expired round counts as no confirmation: times stays 2 and the references stay, but the age
  // starts again from now.
  EXPECT_EQ(s.working.recheck, recheckOf(f.input.nowMs, 2, 50'000'000, 10'000'000));

  // An empty round counts from the opening.
  f.ranked.clear();
  reasons.clear();
  f.input.nowMs = open + 7 * kRecheckDay;
  EXPECT_TRUE(f.run(reasons).open);
}

TEST(CountRecheck, ACompleteRoundConfirmsOrDemotes) {
  const std::int64_t open = kT0 + 40 * kRecheckDay;
  // Five rows on each side make the round complete, and one day after the opening it is well
  // within its time.
  auto fixtureWith = [&](double incumbentDown) {
    RecheckFixture f;
    f.working.recheck = recheckOf(kT0, 2, 50'000'000, 10'000'000, open);
    for (int i = 1; i <= 5; ++i) f.ranked.push_back(recheckRow(i, kIncumbentPair, open + i, incumbentDown));
    for (int i = 6; i <= 10; ++i) f.ranked.push_back(recheckRow(i, kPreviousPair, open + i, 40e6));
    f.input.nowMs = open + kRecheckDay;
    return f;
  };

  // Within 5 % of the previous pair: confirmed with fresh figures.
  RecheckFixture good = fixtureWith(38'400'000);  // 96 %
  std::vector<AutoReason> reasons;
  RecheckStage s = good.run(reasons);
  EXPECT_EQ(reasons, std::vector<AutoReason>{AutoReason::countRecheckConfirmed});
  EXPECT_TRUE(s.compared);
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(s.decision);
  // The confirmation is dated 1 ms after the newest row at open + 10. The rows of this round thus
  // lie before it and cannot count towards a later drift.
  EXPECT_EQ(s.working.recheck, recheckOf(open + 11, 3, 38'400'000, 10'000'000));

  // More than 5 % worse: the previous pair comes back and the incumbent is retired.
  RecheckFixture bad = fixtureWith(37'600'000);  // 94 %
  // A reason from an earlier step is already present, to show that the decision takes over the
  // whole list and not just its own part.
  reasons = {AutoReason::incumbentSnapped};
  s = bad.run(reasons);
  ASSERT_TRUE(s.decision);
  const AutoDecision& d = *s.decision;
  EXPECT_EQ(d.pair, kPreviousPair);
  EXPECT_EQ(d.profile, optimizer_detail::profileOf(kPreviousPair));
  EXPECT_EQ(d.reasons, (std::vector<AutoReason>{AutoReason::incumbentSnapped, AutoReason::countRecheck,
                                                AutoReason::demoted}));
  EXPECT_EQ(d.evidenceKeys.size(), 10u);
  EXPECT_EQ(d.confidence, AutoConfidence::compared);
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.record->pair, kPreviousPair);
  // The pair that comes back leaves the list of previous pairs, and the other entry stays.
  EXPECT_EQ(d.record->previous, (std::vector<AutoCountCandidate>{AutoCountCandidate{2, false}}));
  EXPECT_EQ(d.record->retired, std::vector<AutoCountCandidate>{kIncumbentPair});
  EXPECT_EQ(*d.record->retirementOf(kIncumbentPair), (AutoRetirement{1, bad.input.nowMs + 30 * kRecheckDay}));
  EXPECT_EQ(d.record->sinceMs, open + 11);
  // Without a re-check the age of the new record counts from its sinceMs again.
  EXPECT_FALSE(d.record->recheck);
  EXPECT_TRUE(d.record->promotionKeys.empty());

  // With UDP acceleration on, the demoted pair keeps it and the record moves.
  RecheckFixture udp = fixtureWith(37'600'000);
  for (auto& r : udp.ranked) {
    r.download->udpPathWaited = true;
    r.upload->udpPathWaited = true;
  }
  reasons.clear();
  EXPECT_FALSE(udp.run(reasons).decision);  // waited rows are on neither side without UDP
  reasons.clear();
  std::vector<AutoReason> unused;
  // Built by hand because run passes no function for moving the record. The rows of the pair are
  // left empty here, and the round still completes, since both sides are found among the ranked
  // rows.
  RecheckStageArgs args{kIncumbentPair,
                        {},
                        udp.ranked,
                        kPreviousPair,
                        true,
                        [](const AutoIncumbentRecord& rec, const AutoCountCandidate&) {
                          // The mark in promotionKeys shows below that the decision carries the
                          // record returned by this function and not the one it was given.
                          AutoIncumbentRecord moved = rec;
                          moved.promotionKeys = {"moved"};
                          return moved;
                        }};
  s = optimizer_detail::recheckStage(udp.input, udp.working, args, unused);
  ASSERT_TRUE(s.decision);
  EXPECT_TRUE(s.decision->incumbentUdpAccel);
  EXPECT_TRUE(s.decision->profile.udpAccel);
  EXPECT_EQ(s.decision->record->promotionKeys, std::vector<std::string>{"moved"});
}

}  // namespace
}  // namespace qb
