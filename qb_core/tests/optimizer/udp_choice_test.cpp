#include "qb_core/optimizer/udp_choice.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qb {
namespace {

TEST(UdpChoice, FisherOneSidedMatchesExactValues) {
  // Exact values from Python 3: sum(comb(A, x) * comb(B, K - x) for x in
  // range(a, min(K, A) + 1) if K - x <= B) / comb(A + B, K), K = a + b.
  struct Case {
    std::int64_t a, A, b, B;
    double p;
  };
  const Case cases[] = {
      {5, 10, 0, 10, 0.016253869969040248},  // 252 / 15504
      {1, 10, 0, 10, 0.5},
      {0, 10, 0, 10, 1},
      {0, 3, 0, 7, 1},
      {3, 10, 1, 10, 0.29102167182662536},
      {7, 12, 2, 15, 0.019374523264683446},
      {10, 10, 0, 10, 5.4125441122345148e-06},
      {4, 20, 5, 40, 0.34184750808594305},
      {12, 40, 3, 40, 0.0098785133792233474},
      {0, 0, 0, 0, 1},
      {2, 5, 6, 6, 1},  // every draw puts at least 2 among the five
  };
  for (const auto& c : cases) {
    const double p = fisherOneSided(c.a, c.A, c.b, c.B);
    EXPECT_NEAR(p, c.p, 1e-12 * std::max(1.0, c.p)) << c.a << "/" << c.A << " vs " << c.b << "/" << c.B;
    EXPECT_LE(p, 1.0);
  }
}

AutoUdpStability udpOutcomes(int accelUnstable, int accelCount, int plainUnstable, int plainCount,
                             std::int64_t from = 1000) {
  AutoUdpStability s;
  for (int i = 0; i < accelCount; ++i)
    s = s.with("a" + std::to_string(i),
               {true, from + i, i < accelUnstable ? AutoUdpOutcome::unstable : AutoUdpOutcome::stable});
  for (int i = 0; i < plainCount; ++i)
    s = s.with("p" + std::to_string(i),
               {false, from + i, i < plainUnstable ? AutoUdpOutcome::unstable : AutoUdpOutcome::stable});
  return s;
}

TEST(UdpChoice, LessStable) {
  struct Case {
    const char* what;
    AutoUdpStability s;
    bool expected;
  };
  AutoUdpStability withFellBack = udpOutcomes(5, 9, 0, 10);
  withFellBack = withFellBack.with("f", {true, 5000, AutoUdpOutcome::fellBack});
  const Case cases[] = {
      {"5 of 10 against none: p 0.0163", udpOutcomes(5, 10, 0, 10), true},
      {"1 of 10 against none: p 0.5", udpOutcomes(1, 10, 0, 10), false},
      {"9 accelerated outcomes", udpOutcomes(5, 9, 0, 10), false},
      {"9 plain outcomes", udpOutcomes(5, 10, 0, 9), false},
      {"fell back is not judged", withFellBack, false},
      // 7/12 - 2/15 = 0.45 and p 0.019.
      {"7 of 12 against 2 of 15", udpOutcomes(7, 12, 2, 15), true},
      // 0.3 - 0.2 is a share difference of exactly 0.1, but p is 0.5.
      {"3 of 10 against 2 of 10", udpOutcomes(3, 10, 2, 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lessStable(c.s), c.expected) << c.what;
  EXPECT_FALSE(lessStable(std::nullopt));

  // A block judges the oldest ten since accelSinceMs: the five unstable
  // outcomes come first here, and a later stable run does not hide them.
  AutoUdpStability s = udpOutcomes(5, 10, 0, 10);
  for (int i = 0; i < 10; ++i)
    s = s.with("late" + std::to_string(i), {true, 9000 + i, AutoUdpOutcome::stable});
  EXPECT_FALSE(lessStable(s));  // 5 of 20
  EXPECT_TRUE(lessStable(s, 0, true));
  EXPECT_FALSE(lessStable(s, 9000, true));
}

TEST(UdpChoice, OutcomesOfFilterAndSortByTime) {
  AutoUdpStability s;
  s = s.with("x", {true, 30, AutoUdpOutcome::stable});
  s = s.with("y", {true, 10, AutoUdpOutcome::cpuRefused});
  s = s.with("z", {true, 20, AutoUdpOutcome::cpuPressure});
  s = s.with("w", {false, 5, AutoUdpOutcome::cpuPressure});
  const auto cpu = udpOutcomesOf(s, true, {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure});
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu[0].atMs, 10);
  EXPECT_EQ(cpu[1].atMs, 20);
  EXPECT_EQ(udpOutcomesOf(s, true, {AutoUdpOutcome::cpuRefused, AutoUdpOutcome::cpuPressure}, 11).size(), 1u);
  EXPECT_TRUE(udpOutcomesOf(std::nullopt, true, {AutoUdpOutcome::stable}).empty());
}

}  // namespace
}  // namespace qb
