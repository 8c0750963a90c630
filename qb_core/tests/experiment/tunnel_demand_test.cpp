#include "qb_core/experiment/tunnel_demand.hpp"

#include <gtest/gtest.h>

#include <optional>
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
  EXPECT_FALSE(d.bps(14'500)) << "4.5 s of samples say too little";
  d.add(15'000, 22'500);
  ASSERT_TRUE(d.bps(15'000));
  EXPECT_DOUBLE_EQ(*d.bps(15'000), 12'500 * 8000.0 / 5000);
}

// Demand in bit/s at a moment of the sample timeline: the window is read
// from that moment back, and a span under half of it is unknown.
TEST(TunnelDemand, BitsPerSecondOverTheWindow) {
  struct Case {
    const char* what;
    Points samples;
    std::int64_t nowMs;
    std::optional<double> bps;
  } cases[] = {
      {"exactly 1 Mbit/s over 10 s", {{0, 0}, {10'000, 1'250'000}}, 10'000, 1'000'000.0},
      {"5 s span is enough", {{0, 0}, {5'000, 625'000}}, 5'000, 1'000'000.0},
      {"4.999 s span is not", {{1, 0}, {5'000, 625'000}}, 5'000, std::nullopt},
      {"one sample", {{0, 100}}, 0, std::nullopt},
      {"the clock moved on: the old sample left the window",
       {{0, 0}, {6'000, 750'000}},
       10'001,
       std::nullopt},
  };
  for (const auto& c : cases) {
    TunnelDemand d;
    for (const auto& [at, total] : c.samples) d.add(at, total);
    const auto got = d.bps(c.nowMs);
    EXPECT_EQ(got.has_value(), c.bps.has_value()) << c.what;
    if (got && c.bps) {
      EXPECT_DOUBLE_EQ(*got, *c.bps) << c.what;
    }
  }
}

TEST(TunnelDemand, CountersGoingBackwardsRestartTheWindow) {
  TunnelDemand d;
  d.add(0, 5000);
  d.add(1000, 9000);
  d.add(2000, 300);  // the engine's counters started again
  EXPECT_EQ(pointsOf(d), (Points{{2000, 300}}));
  EXPECT_FALSE(d.bps(2000));
  d.add(3000, 1300);
  EXPECT_FALSE(d.bps(3000)) << "the emptied meter needs a fresh span";
  d.add(7000, 1800);
  EXPECT_DOUBLE_EQ(*d.bps(7000), 1500 * 8000.0 / 5000);
  // An equal total is no restart.
  d.add(8000, 1800);
  EXPECT_EQ(d.points().size(), 4u);
}

}  // namespace
}  // namespace qb
