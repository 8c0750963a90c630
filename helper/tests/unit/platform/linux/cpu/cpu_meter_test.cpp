/*
 * Tests two meters that turn growing CPU-time readings into usage over a sliding window: CpuMeter
 * gives a percentage, CpuSampleMeter a fuller sample with capacity, completeness and system load.
 * Both need an earlier reading to compare with, so the first call returns nothing, and a reading
 * that goes backwards starts the window again. Times are passed in as numbers, so no real clock or
 * process is involved.
 */
#include "helper/platform/cpu_meter.hpp"

#include <gtest/gtest.h>

namespace qb::helper {
namespace {

TEST(CpuMeter, PercentOfTheWholeMachine) {
  EXPECT_DOUBLE_EQ(CpuMeter::cpuPercent(3000, 4, 1.2), 10.0);
  EXPECT_DOUBLE_EQ(CpuMeter::cpuPercent(1000, 1, 5.0), 100.0) << "limited to 100";
  EXPECT_DOUBLE_EQ(CpuMeter::cpuPercent(0, 4, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(CpuMeter::cpuPercent(1000, 0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(CpuMeter::cpuPercent(1000, 4, -1.0), 0.0);
}

TEST(CpuMeter, WindowKeepsTheNewestSampleAtLeastThreeSecondsOld) {
  CpuMeter meter(1);
  // Busy only between 1 s and 4 s: the percentage tells which samples are kept.
  EXPECT_EQ(meter.sample(0, 0.0), std::nullopt);
  EXPECT_EQ(meter.sample(400, 0.0), std::nullopt) << "a window under 500 ms says nothing";
  EXPECT_DOUBLE_EQ(*meter.sample(1000, 0.0), 0.0);
  // Measured from the sample at 0 ms: 1 s of CPU in 2 s.
  EXPECT_DOUBLE_EQ(*meter.sample(2000, 1.0), 50.0);
  EXPECT_DOUBLE_EQ(*meter.sample(3000, 2.0), 2.0 / 3.0 * 100.0);
  // The sample at 1000 ms is now exactly 3 s old and becomes the start: 3 s of CPU in 3 s. From 0
  // ms it would be 75 percent.
  EXPECT_DOUBLE_EQ(*meter.sample(4000, 3.0), 100.0) << "the window runs from 1000 ms";
  EXPECT_DOUBLE_EQ(*meter.sample(4500, 3.0), 3.0 / 3.5 * 100.0)
      << "still from 1000 ms: 2000 ms is only 2.5 s old";
}

TEST(CpuMeter, ReadingsThatGoBackRestartTheWindow) {
  CpuMeter meter(2);
  meter.sample(0, 10.0);
  EXPECT_TRUE(meter.sample(1000, 11.0));
  EXPECT_EQ(meter.sample(2000, 1.0), std::nullopt) << "fewer seconds: a restarted client";
  // The window now starts at the reading that went back: 1 s of CPU in 1 s on 2 processors.
  EXPECT_DOUBLE_EQ(*meter.sample(3000, 2.0), 50.0);
  EXPECT_EQ(meter.sample(2500, 2.5), std::nullopt) << "a clock step back";
}

// Builds a reading from the helper's own CPU seconds and those of the client's processes, keyed by
// pid; tests set the remaining fields themselves.
CpuScopeTimes times(double helper, std::map<std::int64_t, double> processes, bool complete = true) {
  CpuScopeTimes t;
  t.helperSeconds = helper;
  t.perProcessSeconds = std::move(processes);
  t.complete = complete;
  return t;
}

TEST(CpuSampleMeter, SampleOverTheWindow) {
  CpuSampleMeter meter(4);
  auto first = times(1.0, {{20, 5.0}, {21, 1.0}});
  first.system = SystemCpuTimes{100, 1000, 4};
  EXPECT_EQ(meter.sample(10'000, first), std::nullopt);

  auto second = times(1.25, {{20, 5.5}, {21, 1.5}});
  second.system = SystemCpuTimes{400, 2000, 4};
  second.capacityBound = 2.0;
  second.powerSave = true;
  second.thermalPressure = ThermalPressure::fair;
  auto s = meter.sample(12'000, second);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sampledAtMonoMs, 12'000);
  EXPECT_EQ(s->windowMs, 2000);
  // The helper's 0.25 s plus 0.5 s from each of the two processes.
  EXPECT_DOUBLE_EQ(s->vpnCpuSeconds, 1.25);
  EXPECT_EQ(s->scope, CpuScope::helperAndClient);
  EXPECT_EQ(s->completeness, CpuCompleteness::complete);
  EXPECT_EQ(s->availableCapacity, 2.0);
  EXPECT_EQ(s->capacityEstimated, false);
  EXPECT_EQ(s->logicalProcessors, 4);
  // Busy ticks grew by 300 while total ticks grew by 1000.
  EXPECT_DOUBLE_EQ(*s->systemBusyFraction, 0.3);
  EXPECT_EQ(s->busiestThreadUtilisation, std::nullopt);
  EXPECT_EQ(s->powerSave, true);
  EXPECT_EQ(s->thermalPressure, ThermalPressure::fair);
}

// A bound counts only when it is above 0 and below the processor count, and the capacity is then
// not an estimate. Otherwise the processor count is used and marked as estimated; with 0
// processors all three values stay empty.
TEST(CpuSampleMeter, CapacityIsBoundedOnlyBelowTheProcessorCount) {
  struct Case {
    int processors;
    std::optional<double> bound;
    std::optional<double> capacity;
    std::optional<bool> estimated;
    std::optional<std::int64_t> logical;
  };
  const Case cases[] = {
      {4, 4.0, 4.0, true, 4},  {4, 2.0, 2.0, false, 4}, {4, std::nullopt, 4.0, true, 4},
      {4, 6.0, 4.0, true, 4},  {4, 0.0, 4.0, true, 4},  {0, 2.0, std::nullopt, std::nullopt, std::nullopt},
      {4, 0.5, 0.5, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.processors << " processors, bound " << c.bound.value_or(-1));
    CpuSampleMeter meter(c.processors);
    auto t = times(1.0, {});
    t.capacityBound = c.bound;
    // The first reading only opens the window; the second, 1 s later, gives the sample.
    meter.sample(0, t);
    auto s = meter.sample(1000, t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->availableCapacity, c.capacity);
    EXPECT_EQ(s->capacityEstimated, c.estimated);
    EXPECT_EQ(s->logicalProcessors, c.logical);
  }
}

// Usage is a difference per process, so both readings must list the same pids and no time may
// fall. A new child breaks this even at 0.0 s, as does a swapped pid with an unchanged count.
TEST(CpuSampleMeter, AReadingThatDoesNotContinueRestartsTheWindow) {
  struct Case {
    std::string name;
    CpuScopeTimes next;
  };
  const Case cases[] = {
      {"a new child of the client", times(2.0, {{20, 6.0}, {21, 2.0}, {22, 0.0}})},
      {"a child replaced by another", times(2.0, {{20, 6.0}, {23, 2.0}})},
      {"a restarted client", times(2.0, {{20, 0.1}, {21, 2.0}})},
      {"the helper's time went back", times(0.5, {{20, 6.0}, {21, 2.0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuSampleMeter meter(2);
    meter.sample(0, times(1.0, {{20, 5.0}, {21, 1.0}}));
    EXPECT_TRUE(meter.sample(1000, times(1.5, {{20, 5.5}, {21, 1.5}})));
    EXPECT_EQ(meter.sample(2000, c.next), std::nullopt);
    // Continues from the reading that was refused, to show that it became the new start: the
    // window is 1000 ms, not 3000.
    auto after = c.next;
    after.helperSeconds += 0.5;
    for (auto& [pid, seconds] : after.perProcessSeconds) seconds += 0.25;
    auto s = meter.sample(3000, after);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->windowMs, 1000);
    // With three processes this is 0.5 + 0.75 = 1.25 s.
    EXPECT_DOUBLE_EQ(s->vpnCpuSeconds, 0.5 + 0.25 * static_cast<double>(after.perProcessSeconds.size()));
  }
  CpuSampleMeter meter(2);
  meter.sample(5000, times(1.0, {}));
  EXPECT_EQ(meter.sample(4000, times(2.0, {})), std::nullopt) << "a clock step back";
}

TEST(CpuSampleMeter, WindowCompletenessAndSystemBusy) {
  CpuSampleMeter meter(2);
  auto t = [](double helper, bool complete, std::optional<SystemCpuTimes> system) {
    auto r = times(helper, {{20, 1.0}}, complete);
    r.system = system;
    return r;
  };
  meter.sample(0, t(0.0, false, SystemCpuTimes{0, 0, 2}));
  meter.sample(1000, t(1.0, true, SystemCpuTimes{50, 100, 2}));
  meter.sample(2000, t(2.0, true, SystemCpuTimes{100, 200, 2}));
  // The partial reading at 0 ms is exactly 3 s old and so still the start of the window.
  auto s = meter.sample(3000, t(3.0, true, SystemCpuTimes{150, 300, 2}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->windowMs, 3000);
  EXPECT_EQ(s->completeness, CpuCompleteness::partial) << "the oldest reading was partial";
  EXPECT_DOUBLE_EQ(*s->systemBusyFraction, 0.5);
  // The start moves on to 1000 ms, which leaves the partial reading out and makes the sample
  // complete.
  s = meter.sample(4000, t(4.0, true, SystemCpuTimes{400, 400, 2}));
  EXPECT_EQ(s->windowMs, 3000);
  EXPECT_EQ(s->completeness, CpuCompleteness::complete);
  EXPECT_DOUBLE_EQ(*s->systemBusyFraction, 1.0) << "350 busy of 300 ticks is limited to 1";

  // Totals that cannot be compared give no fraction.
  const std::optional<SystemCpuTimes> unusable[] = {std::nullopt, SystemCpuTimes{500, 500, 3},
                                                    SystemCpuTimes{500, 400, 2}, SystemCpuTimes{300, 500, 2}};
  for (const auto& last : unusable) {
    CpuSampleMeter m(2);
    m.sample(0, t(0.0, true, SystemCpuTimes{350, 400, 2}));
    EXPECT_EQ(m.sample(1000, t(1.0, true, last))->systemBusyFraction, std::nullopt);
  }
}

}  // namespace
}  // namespace qb::helper
