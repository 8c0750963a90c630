/*
 * Pins the byte budgets that autoTestBudget gives for a day and for a single test. Costly networks
 * get a small fixed figure, networks with unknown signals or no measured rates get a larger fixed
 * one, and the others are scaled from the rates between a floor and two caps. The text forms and
 * the hash are checked last.
 */
#include "qb_core/optimizer/test_budget.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qb {
namespace {

// All three signals are known to be false, so neither the costly cases nor the not-known case
// applies and the rates alone decide.
const AutoBudgetSignals kBudgetKnownFree{false, false, false};

// Rows with several conditions at once fix the precedence: the first has every costly sign and
// reports dataSaver, and the one with limited unknown and no rates reports notKnown, not
// notMeasured.
TEST(TestBudget, CostlyOrUnknownNetworksGetFixedFigures) {
  const AutoRates rates{100'000'000, 20'000'000, false};
  struct Case {
    const char* what;
    bool meteredContext;
    AutoBudgetSignals signals;
    std::optional<AutoRates> rates;
    AutoTestBudget expected;
  } cases[] = {
      {"data saver beats a metered context",
       true,
       {true, true, true},
       rates,
       {16'777'216, 16'777'216, AutoBudgetReason::dataSaver, true}},
      {"metered context, signals unknown",
       true,
       {},
       rates,
       {16'777'216, 16'777'216, AutoBudgetReason::metered, true}},
      {"metered signal",
       false,
       {false, true, std::nullopt},
       rates,
       {16'777'216, 16'777'216, AutoBudgetReason::metered, true}},
      {"limited link",
       false,
       {std::nullopt, false, true},
       rates,
       {16'777'216, 16'777'216, AutoBudgetReason::limitedLink, true}},
      {"data saver not known",
       false,
       {std::nullopt, false, false},
       rates,
       {67'108'864, 67'108'864, AutoBudgetReason::notKnown, false}},
      {"limited not known",
       false,
       {false, false, std::nullopt},
       std::nullopt,
       {67'108'864, 67'108'864, AutoBudgetReason::notKnown, false}},
      {"nothing measured",
       false,
       kBudgetKnownFree,
       std::nullopt,
       {67'108'864, 67'108'864, AutoBudgetReason::notMeasured, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autoTestBudget(c.meteredContext, c.rates, c.signals), c.expected) << c.what;
}

TEST(TestBudget, ScaledFromTheMeasuredRates) {
  // With 500 M bit/s each way the sum is (187.5 M + 187.5 M) x 1.25 x 2 = 937.5 M, which is under
  // the day cap of 1,000,000,000 but is cut to 671,088,640 for a test. The INT64_MAX row also
  // needs arithmetic that does not overflow before the caps apply.
  struct Case {
    AutoRates rates;
    std::int64_t day, test;
  } cases[] = {
      {{100'000'000, 20'000'000, false}, 112'500'000, 112'500'000},  // (37.5 M + 7.5 M) x 1.25 x 2
      {{1'000'000, 1'000'000, false}, 33'554'432, 33'554'432},       // 2 x 937,500 is below the floor
      {{2'000'000'000, 2'000'000'000, false}, 1'000'000'000, 671'088'640},
      {{1'000'000'000, 1'000'000'000, true}, 937'500'000, 671'088'640},  // sized as 500 M both ways
      {{500'000'000, 500'000'000, false}, 937'500'000, 671'088'640},
      {{3, 3, true}, 33'554'432, 33'554'432},  // halves round up: 2 bit/s each way
      {{INT64_MAX, INT64_MAX, false}, 1'000'000'000, 671'088'640},
  };
  for (const auto& c : cases) {
    const AutoTestBudget b = autoTestBudget(false, c.rates, kBudgetKnownFree);
    EXPECT_EQ(b, (AutoTestBudget{c.day, c.test, AutoBudgetReason::scaled, false})) << c.rates.toString();
  }
}

TEST(TestBudget, TextFormsAndHash) {
  EXPECT_EQ(optimizer_detail::fixed(16'777'216, AutoBudgetReason::metered, true).toString(),
            "AutoTestBudget(16 MiB a day, 16 MiB a test, metered, metered rules)");
  EXPECT_EQ(autoTestBudget(false, AutoRates{100'000'000, 20'000'000, false}, kBudgetKnownFree).toString(),
            "AutoTestBudget(107 MiB a day, 107 MiB a test, scaled)");
  EXPECT_EQ((AutoBudgetSignals{false, std::nullopt, true}).toString(),
            "AutoBudgetSignals(dataSaver false, metered null, limited true)");
  // The first two values are equal and collapse into one; the third differs only in its last flag,
  // so that flag has to count in equality.
  std::unordered_set<AutoTestBudget> set{optimizer_detail::fixed(1, AutoBudgetReason::notKnown),
                                         optimizer_detail::fixed(1, AutoBudgetReason::notKnown),
                                         optimizer_detail::fixed(1, AutoBudgetReason::notKnown, true)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace qb
