#include "qb_core/experiment/tunnel_demand.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qb {
namespace {

using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;

Points pointsOf(const TunnelDemand& d) { return Points(d.points().begin(), d.points().end()); }

TEST(TunnelDemand, KeepsTheLastTenSeconds) {
  TunnelDemand d;
  d.add(0, 0);
  d.add(4000, 4000);
  d.add(10'000, 10'000);  // the first point is exactly at the window's edge
  EXPECT_EQ(pointsOf(d), (Points{{0, 0}, {4000, 4000}, {10'000, 10'000}}));
  d.add(14'500, 20'000);
  EXPECT_EQ(pointsOf(d), (Points{{10'000, 10'000}, {14'500, 20'000}}));
  ASSERT_TRUE(d.bps());
  EXPECT_DOUBLE_EQ(*d.bps(), 10'000 * 1000.0 / 4500);
}

TEST(TunnelDemand, CountersGoingBackwardsRestartTheWindow) {
  TunnelDemand d;
  d.add(0, 5000);
  d.add(1000, 9000);
  d.add(2000, 300);  // the engine's counters started again
  EXPECT_EQ(pointsOf(d), (Points{{2000, 300}}));
  EXPECT_FALSE(d.bps());
  d.add(3000, 1300);
  EXPECT_DOUBLE_EQ(*d.bps(), 1000);
  // An equal total is no restart.
  d.add(4000, 1300);
  EXPECT_EQ(d.points().size(), 3u);
}

}  // namespace
}  // namespace qb
