#include "qb_core/optimizer/optimizer_experiment.hpp"

#include <gtest/gtest.h>

#include "qb_core/optimizer/evidence_rounds.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb {
namespace {

namespace efx = evidence_fixtures;
using Reasons = std::vector<AutoReason>;

// A plain row of the fixture context that ranks, with these steady rates.
QualifiedObservation experimentRow(std::int64_t i, double down, double up) {
  AutoObservation o = efx::observation(i, i, "e1", efx::kT + i);
  o.effective->qosSent = false;
  QualifiedObservation row = efx::measuredRow(o);
  for (auto* w : {&*row.download, &*row.upload}) {
    w->steadyMs = 8'000;
    w->steadyBytes = static_cast<std::int64_t>(w->direction == WitnessDirection::download ? down : up);
    w->bytes = *w->steadyBytes + 1;
    w->method = "chunked-v1";
  }
  return row;
}

// Not metered, the network's signals all known and free, three challengers
// and the given bytes left, nothing spent as far as the view tells.
AutoOptimizationInput experimentInput(std::int64_t left = 100'000'000) {
  AutoOptimizationInput in;
  in.context = efx::context();
  in.context.metered = false;
  in.cap = in.context.cap;  // download limited at 50 Mbit/s, upload unknown
  in.ledger = AutoLedgerView{3, left, std::nullopt, std::nullopt};
  in.budgetSignals = AutoBudgetSignals{false, false, false};
  return in;
}

AutoOptimizationInput experimentUncapped(std::int64_t left = 100'000'000) {
  AutoOptimizationInput in = experimentInput(left);
  in.context.cap = EvidenceCap::unknownCap();
  in.cap = in.context.cap;
  return in;
}

constexpr AutoCountCandidate kExperimentPair{4, true};

TEST(OptimizerExperiment, DiscoveryWhenNoRatesAreKnown) {
  struct Case {
    const char* what;
    std::int64_t left;
    bool metered;
    Reasons reasons;
    bool request;
  } cases[] = {
      {"enough left", 10'000'000, false, {AutoReason::ratesUnknown}, true},
      {"one byte short", 8'388'607, false, {AutoReason::ratesUnknown, AutoReason::budgetCannotFit}, false},
      {"metered", 10'000'000, true, {AutoReason::ratesUnknown}, false},
  };
  for (const auto& c : cases) {
    AutoOptimizationInput in = experimentInput(c.left);
    in.context.metered = c.metered;
    in.seedRates = AutoRates{1, 1, false};  // seeds are never used on a metered network
    if (!c.metered) in.seedRates.reset();
    Reasons reasons;
    auto r =
        optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, in, reasons);
    EXPECT_EQ(reasons, c.reasons) << c.what;
    ASSERT_EQ(r.has_value(), c.request) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->purpose, AutoExperimentPurpose::discovery);
    EXPECT_EQ(r->bytes, 8'388'608);
    EXPECT_FALSE(r->pair);
    EXPECT_FALSE(r->rates);
    EXPECT_FALSE(r->metered);
    EXPECT_EQ(r->downloadLimitBps, 50'000'000);
    EXPECT_FALSE(r->uploadLimitBps);
    EXPECT_EQ(r->flows, 8);
    EXPECT_FALSE(r->rolling);              // no rates: the budget is fixed
    EXPECT_EQ(r->dailyBytes, 67'108'864);  // notMeasured
  }
}

TEST(OptimizerExperiment, RatesFromRowsHintAndSeeds) {
  std::vector<QualifiedObservation> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(experimentRow(i, 40e6, 10e6));
  AutoOptimizationInput in = experimentInput();
  in.rateHint = AutoRates{60'000'000, 10'000'000, false};
  Reasons reasons;
  auto r =
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, rows, in, reasons);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rates, (AutoRates{60'000'000, 10'000'000, false}));
  EXPECT_EQ(reasons, Reasons{AutoReason::rateHintAboveRows});
  // Sized under the download limit of 50 Mbit/s.
  EXPECT_EQ(r->bytes, reservationBytes(50'000'000) + reservationBytes(10'000'000));
  EXPECT_EQ(r->pair, kExperimentPair);

  in.rateHint = AutoRates{50'000'000, 10'000'000, false};
  reasons.clear();
  r = optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, rows, in, reasons);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rates, (AutoRates{50'000'000, 10'000'000, false}));
  EXPECT_TRUE(reasons.empty());

  // A floor hint is dropped once rows exist; rows set the rates.
  in.rateHint = AutoRates{900'000'000, 900'000'000, true};
  reasons.clear();
  r = optimizer_detail::experiment(AutoExperimentPurpose::baseline, kExperimentPair, rows, in, reasons);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rates, (AutoRates{40'000'000, 10'000'000, false}));
  EXPECT_TRUE(reasons.empty());

  // No rows and no hint: seeded rates off a metered network.
  in.rateHint.reset();
  in.seedRates = AutoRates{8'000'000, 8'000'000, false};
  reasons.clear();
  r = optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, in, reasons);
  ASSERT_TRUE(r);
  EXPECT_EQ(reasons, Reasons{AutoReason::ratesSeeded});
  EXPECT_EQ(r->rates, in.seedRates);
}

TEST(OptimizerExperiment, NeedIsThreeSecondsUnderTheLimits) {
  AutoOptimizationInput in = experimentInput();
  in.rateHint = AutoRates{80'000'000, 20'000'000, false};
  Reasons reasons;
  auto r = optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, in, reasons,
                                        true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 26'250'000);
  EXPECT_TRUE(r->udpAccel);
  EXPECT_TRUE(r->udpWait);
  EXPECT_TRUE(r->rolling);  // a scaled budget counts the last 24 hours
  EXPECT_EQ(r->dailyBytes, autoBudgetOf(in).dailyBytes);
  EXPECT_EQ(r->toString(),
            "AutoExperimentRequest(challenger, " + in.rateHint->toString() + ", 26250000 B, UDP, UDP wait)");
}

TEST(OptimizerExperiment, RefusalsAndUserOnlyRequests) {
  // Metered with both limits, rates that need more than the 16 MiB test.
  AutoOptimizationInput metered = experimentInput();
  metered.context.metered = true;
  metered.context.cap.upload = DirectionalLimit::limitedTo(50'000'000);
  metered.cap = metered.context.cap;
  metered.rateHint = AutoRates{100'000'000, 100'000'000, false};
  Reasons reasons;
  auto r =
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, metered, reasons);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->userOnly);
  EXPECT_TRUE(r->metered);
  EXPECT_EQ(r->bytes, 2 * 18'750'000);
  EXPECT_EQ(reasons, Reasons{AutoReason::userTestNeeded});
  EXPECT_EQ(r->toString(),
            "AutoExperimentRequest(challenger, " + metered.rateHint->toString() + ", 37500000 B, user only)");

  // Metered with a cap of no known revision: the limits are not known.
  AutoOptimizationInput noRevision = metered;
  noRevision.cap = EvidenceCap::unknownCap();
  reasons.clear();
  EXPECT_FALSE(optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {},
                                            noRevision, reasons));
  EXPECT_EQ(reasons, Reasons{AutoReason::meteredLimitUnknown});

  // No challenger left today: refused even with bytes left, before the fit.
  AutoOptimizationInput spent = experimentInput();
  spent.rateHint = AutoRates{8'000'000, 8'000'000, false};
  spent.ledger.challengersLeft = 0;
  reasons.clear();
  EXPECT_FALSE(
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, spent, reasons));
  EXPECT_EQ(reasons, Reasons{AutoReason::ledgerExhausted});
  spent.ledger = AutoLedgerView{0, 0, std::nullopt, std::nullopt};
  reasons.clear();
  EXPECT_FALSE(
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, spent, reasons));
  EXPECT_EQ(reasons, Reasons{AutoReason::ledgerExhausted});

  // One byte short of the need.
  AutoOptimizationInput tight = experimentInput(2 * 3'000'000 - 1);
  tight.rateHint = AutoRates{8'000'000, 8'000'000, false};
  reasons.clear();
  EXPECT_FALSE(
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, tight, reasons));
  EXPECT_EQ(reasons, Reasons{AutoReason::budgetCannotFit});
  tight.ledger.remainingBytes += 1;
  reasons.clear();
  EXPECT_TRUE(
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, tight, reasons));
}

TEST(OptimizerExperiment, BytesLeftFollowTheBudgetsDay) {
  AutoOptimizationInput in = experimentInput(5);
  const AutoTestBudget scaled{100'000'000, 100'000'000, AutoBudgetReason::scaled, false};
  const AutoTestBudget fixed = optimizer_detail::fixed(67'108'864, AutoBudgetReason::notKnown);
  EXPECT_EQ(optimizer_detail::bytesLeft(in, scaled), 5);  // nothing spent known: the view's figure
  in.ledger.spentToday = 30'000'000;
  EXPECT_EQ(optimizer_detail::bytesLeft(in, scaled), 70'000'000);
  in.ledger.spentLast24h = 90'000'000;
  EXPECT_EQ(optimizer_detail::bytesLeft(in, scaled), 10'000'000);
  EXPECT_EQ(optimizer_detail::bytesLeft(in, fixed), 67'108'864 - 30'000'000);
  in.ledger.spentToday = 80'000'000;
  EXPECT_EQ(optimizer_detail::bytesLeft(in, fixed), 0);
}

TEST(OptimizerExperiment, FloorEstimatesGetASmallerProbe) {
  // Called as the request step does: floor rates, no limits, 640 MiB a test.
  AutoOptimizationInput in = experimentUncapped();
  AutoExperimentRequest sized;
  sized.purpose = AutoExperimentPurpose::challenger;
  sized.pair = kExperimentPair;
  sized.rates = AutoRates{100'000'000, 20'000'000, true};
  sized.bytes = reservationBytes(100'000'000) + reservationBytes(20'000'000);
  const AutoTestBudget budget{1'000'000'000, 671'088'640, AutoBudgetReason::scaled, false};
  Reasons reasons;
  EXPECT_FALSE(optimizer_detail::floorProbe(sized, in, budget, 20'000'000,
                                            reasons));  // needs 22,500,000 at half the rates
  EXPECT_EQ(reasons, Reasons{AutoReason::budgetCannotFit});
  reasons.clear();
  auto probe = optimizer_detail::floorProbe(sized, in, budget, 30'000'000, reasons);
  ASSERT_TRUE(probe);
  EXPECT_EQ(reasons, Reasons{AutoReason::floorEstimateProbe});
  EXPECT_EQ(probe->rates, (AutoRates{66'666'662, 13'333'332, false}));
  EXPECT_EQ(probe->bytes, 29'999'999);
  EXPECT_FALSE(probe->userOnly);
  EXPECT_EQ(probe->pair, kExperimentPair);
  // Plenty left: the probe is the full rates.
  reasons.clear();
  probe = optimizer_detail::floorProbe(sized, in, budget, 500'000'000, reasons);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->rates, (AutoRates{100'000'000, 20'000'000, false}));
  // Half the rates do not fit one test: only the user may test.
  reasons.clear();
  probe = optimizer_detail::floorProbe(
      sized, in, optimizer_detail::fixed(22'499'999, AutoBudgetReason::notKnown), 500'000'000, reasons);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->userOnly);
  EXPECT_EQ(probe->rates, sized.rates);
  EXPECT_EQ(reasons, Reasons{AutoReason::userTestNeeded});
  // No challenger left.
  in.ledger.challengersLeft = 0;
  reasons.clear();
  EXPECT_FALSE(optimizer_detail::floorProbe(sized, in, budget, 30'000'000, reasons));
  EXPECT_EQ(reasons, Reasons{AutoReason::ledgerExhausted});

  // Through the request step: a floor hint whose full need passes the 64 MiB
  // test of an unknown network.
  AutoOptimizationInput unknown = experimentUncapped(67'108'864);
  unknown.budgetSignals = AutoBudgetSignals{};
  unknown.rateHint = AutoRates{160'000'000, 40'000'000, true};
  reasons.clear();
  probe =
      optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, unknown, reasons);
  ASSERT_TRUE(probe);
  EXPECT_EQ(reasons, Reasons{AutoReason::floorEstimateProbe});
  EXPECT_EQ(probe->rates, (AutoRates{143'165'572, 35'791'393, false}));
  EXPECT_EQ(probe->bytes, 67'108'863);
  // On a metered network a floor estimate is not probed.
  AutoOptimizationInput meteredFloor = unknown;
  meteredFloor.context.metered = true;
  meteredFloor.context.cap = efx::context().cap;
  meteredFloor.context.cap.upload = DirectionalLimit::limitedTo(100'000'000);
  meteredFloor.cap = meteredFloor.context.cap;
  meteredFloor.rateHint = AutoRates{400'000'000, 400'000'000, true};
  reasons.clear();
  probe = optimizer_detail::experiment(AutoExperimentPurpose::challenger, kExperimentPair, {}, meteredFloor,
                                       reasons);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->userOnly);
  EXPECT_EQ(reasons, Reasons{AutoReason::userTestNeeded});
}

TEST(OptimizerExperiment, MeasuredRatesAndTheBudgetTheySize) {
  AutoOptimizationInput in = experimentInput();
  EXPECT_FALSE(autoMeasuredRates(in));
  in.seedRates = AutoRates{1'000, 2'000, false};
  EXPECT_EQ(autoMeasuredRates(in), in.seedRates);
  in.context.metered = true;
  EXPECT_FALSE(autoMeasuredRates(in));
  in.rateHint = AutoRates{5'000, 6'000, true};
  EXPECT_EQ(autoMeasuredRates(in), in.rateHint);  // without rows even a floor hint

  // Rows: the ceiling of the median of the newest five sessions; a firm hint
  // raises it, a floor one does not; UDP-accelerated rows do not count.
  in.context.metered = false;
  for (int i = 1; i <= 6; ++i) in.rows.push_back(experimentRow(i, i == 1 ? 1e9 : 10e6, 2e6));
  QualifiedObservation accel = experimentRow(9, 1e9, 1e9);
  accel.observation.effective->dataPath = EffectiveDataPath::udpAccel;
  in.rows.push_back(accel);
  EXPECT_EQ(autoMeasuredRates(in), (AutoRates{10'000'000, 2'000'000, false}));
  in.rateHint = AutoRates{3'000'000, 5'000'000, false};
  EXPECT_EQ(autoMeasuredRates(in), (AutoRates{10'000'000, 5'000'000, false}));
  in.budgetSignals = AutoBudgetSignals{false, false, false};
  EXPECT_EQ(autoBudgetOf(in),
            autoTestBudget(false, AutoRates{10'000'000, 5'000'000, false}, in.budgetSignals));
}

}  // namespace
}  // namespace qb
