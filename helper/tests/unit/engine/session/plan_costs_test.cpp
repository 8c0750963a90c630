/*
 * A table test of how observed cleanup and setup times turn into the costs of one attempt, with
 * the connect estimates fixed and the summed attempt cost and text checked on the defaults.
 */
#include "helper/engine/session/plan_costs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::helper {
namespace {

TEST(PlanCosts, ObservedTimesRaiseTheEstimatesWithinBounds) {
  struct Row {
    std::optional<std::int64_t> cleanup;
    std::optional<std::int64_t> setup;
    std::int64_t wantSetup;
    std::int64_t wantCleanup;
  };
  // The wanted values stand in the opposite order to the inputs: cleanup 6000 with setup 300 gives
  // setup 300 and cleanup 5000. Small or negative times leave the defaults.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, 250, 400},
      {2000, 900, 500, 2500},
      {6000, 300, 300, 5000},
      {100, 100, 250, 400},
      {-50, -50, 250, 400},
      {INT64_MAX, INT64_MAX, 500, 5000},
  };
  for (const auto& row : rows) {
    const auto costs = PlanCosts::observed(row.cleanup, row.setup);
    EXPECT_EQ(costs.setupMs, row.wantSetup);
    EXPECT_EQ(costs.cleanupMs, row.wantCleanup);
    EXPECT_EQ(costs.connectMs, 500);
    EXPECT_EQ(costs.rudpConnectMs, 1300);
  }
  const PlanCosts defaults;
  EXPECT_EQ(defaults.attemptMs(AutoLane::restrictedRudp), 250 + 1300 + 400);
  EXPECT_EQ(defaults.attemptMs(AutoLane::cdnWss), 250 + 500 + 400);
  EXPECT_EQ(defaults.toString(), "setup 250 ms, connect 500 ms (R-UDP 1300 ms), cleanup 400 ms");
}

}  // namespace
}  // namespace qb::helper
