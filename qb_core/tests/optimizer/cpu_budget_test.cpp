#include "qb_core/optimizer/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr CpuSampleAge kFresh = 1s;

// A helper sample of the whole machine: `cores` processors, all usable.
CpuSampleV1 machineSample(std::int64_t atMs, std::int64_t windowMs, double busyShare, double vpnCores = 1.0,
                          int cores = 8) {
  CpuSampleV1 s;
  s.sampledAtMonoMs = atMs;
  s.windowMs = windowMs;
  s.vpnCpuSeconds = vpnCores * static_cast<double>(windowMs) / 1000.0;
  s.scope = CpuScope::helperAndClient;
  s.completeness = CpuCompleteness::complete;
  s.availableCapacity = cores;
  s.logicalProcessors = cores;
  s.systemBusyFraction = busyShare;
  s.busiestThreadUtilisation = 0.2;
  s.thermalPressure = ThermalPressure::nominal;
  return s;
}

// `n` adjacent samples of `windowMs` ending at 100 s.
std::vector<CpuSampleV1> adjacentSamples(int n, std::int64_t windowMs, double share) {
  std::vector<CpuSampleV1> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(machineSample(100'000 - i * windowMs, windowMs, share));
  return out;
}

TEST(CpuBudget, FreshnessIsInclusiveAtFiveSeconds) {
  const auto s = machineSample(100'000, 3000, 0.5);
  EXPECT_TRUE(evaluateCpuBudget(s, 5'000'000us).fresh);
  EXPECT_TRUE(evaluateCpuBudget(s, 0us).fresh);
  EXPECT_FALSE(evaluateCpuBudget(s, 5'000'001us).fresh);
  EXPECT_FALSE(evaluateCpuBudget(s, -1us).fresh);
  const std::vector<CpuSampleV1> one{s};
  EXPECT_EQ(stepUpRefusal(5'000'001us, one, false), "the CPU sample is 5 s old");
  EXPECT_EQ(stepUpRefusal(12'999'999us, one, false), "the CPU sample is 12 s old");
  // A stale budget carries nothing but its two flags.
  const CpuBudget stale = evaluateCpuBudget(s, 6s);
  EXPECT_FALSE(stale.busy || stale.capacity || stale.thermal);
  EXPECT_EQ(stale.toString(),
            "CpuBudget(budget unknown, busy unknown, other unknown, capacity unknown, stale)");
}

TEST(CpuBudget, RoomOnAWholeMachine) {
  const std::vector<CpuSampleV1> one{machineSample(100'000, 3000, 0.5, 1.0)};
  const CpuBudget b = evaluateCpuBudget(one[0], kFresh);
  EXPECT_DOUBLE_EQ(*b.busy, 1.0);
  EXPECT_DOUBLE_EQ(*b.other, 3.0);
  EXPECT_DOUBLE_EQ(*b.budget, 3.0);
  EXPECT_EQ(b.toString(), "CpuBudget(budget 3.00, busy 1.00, other 3.00, capacity 8.00)");
  EXPECT_TRUE(mayStepUp(kFresh, one, false));

  struct Case {
    const char* what;
    CpuSampleV1 sample;
    bool otherKnown;
  };
  auto quota = machineSample(100'000, 3000, 0.5);
  quota.availableCapacity = 4.0;  // a limited quota on 8 processors
  auto partial = machineSample(100'000, 3000, 0.5);
  partial.completeness = CpuCompleteness::partial;
  auto noScope = machineSample(100'000, 3000, 0.5);
  noScope.scope.reset();
  auto noShare = machineSample(100'000, 3000, 0.5);
  noShare.systemBusyFraction = 1.5;
  const Case cases[] = {
      {"a quota", quota, false},
      {"a partial sample", partial, false},
      {"no scope", noScope, false},
      {"no share", noShare, false},
      // 4.6 > (0.5 + 0.02) * 8 = 4.16: the own load does not fit the machine's.
      {"inconsistent own load", machineSample(100'000, 3000, 0.5, 4.6), false},
      {"own load at the margin", machineSample(100'000, 3000, 0.5, 4.16), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateCpuBudget(c.sample, kFresh).other.has_value(), c.otherKnown) << c.what;
    const std::vector<CpuSampleV1> list{c.sample};
    if (!c.otherKnown) {
      EXPECT_EQ(stepUpRefusal(kFresh, list, false), "no machine load known") << c.what;
    }
  }
}

TEST(CpuBudget, StepUpRefusalsInOrder) {
  auto base = machineSample(100'000, 3000, 0.5, 1.0);
  auto refusal = [](const CpuSampleV1& s, bool withoutMachineLoad = false) {
    const std::vector<CpuSampleV1> one{s};
    return stepUpRefusal(kFresh, one, withoutMachineLoad).value_or("");
  };
  EXPECT_EQ(stepUpRefusal(kFresh, {}, false), "no CPU sample");
  auto shortWindow = base;
  shortWindow.windowMs = 2999;
  shortWindow.thermalPressure = ThermalPressure::critical;
  EXPECT_EQ(refusal(shortWindow), "the CPU sample's window is not usable");
  auto hot = base;
  hot.thermalPressure = ThermalPressure::serious;
  EXPECT_EQ(refusal(hot), "thermal pressure");
  // Little room: 8 cores at 0.9 busy with 1 own core: other 6.2, budget 0, room -1.
  EXPECT_EQ(refusal(machineSample(100'000, 3000, 0.9, 1.0)), "headroom -1.00 of 8.00 cores");
  // Room of exactly 5 % of the capacity is enough: share s with 0.75*8 - (8s - 1) - 1 = 0.4.
  EXPECT_EQ(refusal(machineSample(100'000, 3000, 0.7, 1.0)), "");
  // Without the machine's load the own load may decide.
  auto unknownMachine = machineSample(100'000, 3000, 0.5, 0.5);
  unknownMachine.systemBusyFraction.reset();
  EXPECT_EQ(refusal(unknownMachine), "no machine load known");
  EXPECT_EQ(refusal(unknownMachine, true), "");
  EXPECT_EQ(refusal(machineSample(100'000, 3000, 0.5, 0.8), true), "");
  auto heavyOwn = machineSample(100'000, 3000, 0.5, 0.8);
  heavyOwn.systemBusyFraction.reset();
  EXPECT_EQ(refusal(heavyOwn, true), "the app and VPN use 0.80 cores (room below 0.75)");
  auto noOwn = unknownMachine;
  noOwn.vpnCpuSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(refusal(noOwn, true), "the app and VPN's own CPU is not known");
  // Sustained pressure is named before the room.
  EXPECT_EQ(stepUpRefusal(kFresh, adjacentSamples(4, 3000, 0.9), false), "sustained CPU pressure");
  auto threads = adjacentSamples(4, 3000, 0.1);
  for (auto& s : threads) s.busiestThreadUtilisation = 0.95;
  EXPECT_EQ(stepUpRefusal(kFresh, threads, false), "sustained pressure on one thread");
}

TEST(CpuBudget, SustainedWalk) {
  // Four adjacent 3 s samples at 0.9: 9,000 of 10,000 ms busy >= 8,499.99999.
  EXPECT_EQ(sustainedTotalPressure(adjacentSamples(4, 3000, 0.9)), true);
  // Two only: 5,400 + 4,000 missing >= 8,500 -> unknown; at 0.3: 1,800 + 4,000 < 8,500 -> false.
  EXPECT_EQ(sustainedTotalPressure(adjacentSamples(2, 3000, 0.9)), std::nullopt);
  EXPECT_EQ(sustainedTotalPressure(adjacentSamples(2, 3000, 0.3)), false);
  EXPECT_EQ(sustainedTotalPressure({}), std::nullopt);
  // Exactly at the threshold counts, thanks to the tolerance.
  EXPECT_EQ(sustainedTotalPressure(adjacentSamples(2, 5000, 0.85)), true);
  EXPECT_EQ(sustainedTotalPressure(adjacentSamples(2, 5000, 0.8499)), false);

  // A change of capacity stops the walk there.
  auto changed = adjacentSamples(4, 3000, 0.9);
  changed[0].availableCapacity = 4.0;
  changed[0].logicalProcessors = 4;
  EXPECT_EQ(sustainedTotalPressure(changed), std::nullopt);
  // So does a gap in time, or an unusable sample.
  auto gap = adjacentSamples(4, 3000, 0.9);
  gap[1].sampledAtMonoMs -= 500;
  gap[0].sampledAtMonoMs -= 500;
  EXPECT_EQ(sustainedTotalPressure(gap), std::nullopt);
  auto broken = adjacentSamples(4, 3000, 0.9);
  broken[1].systemBusyFraction.reset();
  EXPECT_EQ(sustainedTotalPressure(broken), std::nullopt);
}

TEST(CpuBudget, SustainedWalkSkipsASampleCoveredByAnOlderOne) {
  // Two samples ending at the same time: the newer is skipped and the older
  // one's share counts for that window.
  auto samples = adjacentSamples(4, 3000, 0.9);
  auto twin = samples.back();
  twin.systemBusyFraction = 0.1;
  samples.push_back(twin);
  EXPECT_EQ(sustainedTotalPressure(samples), true);
  // Without its older twin the low share counts.
  samples.erase(samples.end() - 2);
  EXPECT_EQ(sustainedTotalPressure(samples), false);
}

TEST(CpuBudget, PressureSource) {
  auto loaded = adjacentSamples(4, 3000, 0.9);  // 1 own core, 6.2 other cores
  EXPECT_EQ(cpuPressureSource(kFresh, loaded, true), CpuPressureSource::other);
  EXPECT_EQ(cpuPressureSource(kFresh, loaded, false), CpuPressureSource::tunnelTraffic);
  EXPECT_EQ(cpuPressureSource(kFresh, loaded, std::nullopt), CpuPressureSource::tunnelTraffic);
  EXPECT_TRUE(otherLoadNow(kFresh, loaded, true));
  EXPECT_FALSE(vpnPressureNow(kFresh, loaded, true));
  EXPECT_EQ(cpuPressureSource(6s, loaded, true), CpuPressureSource::none);
  EXPECT_EQ(cpuPressureSource(kFresh, {}, true), CpuPressureSource::none);
  EXPECT_EQ(cpuPressureSource(kFresh, adjacentSamples(4, 3000, 0.5), true), CpuPressureSource::none);
  // The VPN itself uses most of the load.
  std::vector<CpuSampleV1> own;
  for (int i = 3; i >= 0; --i) own.push_back(machineSample(100'000 - i * 3000, 3000, 0.9, 6.0));
  EXPECT_EQ(cpuPressureSource(kFresh, own, true), CpuPressureSource::vpn);
  EXPECT_TRUE(vpnPressureNow(kFresh, own, true));
  // Other processes' load not known: the VPN is blamed.
  auto quota = loaded;
  for (auto& s : quota) s.completeness = CpuCompleteness::partial;
  EXPECT_EQ(cpuPressureSource(kFresh, quota, true), CpuPressureSource::vpn);
}

TEST(CpuCapacityClass, Boundaries) {
  struct Case {
    std::optional<double> cores;
    CpuCapacityClass cls;
  };
  const Case cases[] = {
      {1.0, CpuCapacityClass::upTo1},
      {1.5, CpuCapacityClass::upTo2},
      {4.0, CpuCapacityClass::upTo4},
      {8.0, CpuCapacityClass::upTo8},
      {8.01, CpuCapacityClass::above8},
      {0.0, CpuCapacityClass::unknown},
      {-2.0, CpuCapacityClass::unknown},
      {std::nullopt, CpuCapacityClass::unknown},
      {std::numeric_limits<double>::infinity(), CpuCapacityClass::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuCapacityClassOf(c.cores), c.cls) << c.cores.value_or(-99);
  const auto s = machineSample(0, 3000, 0.5, 1.0, 16);
  EXPECT_EQ(cpuCapacityClassOfSample(&s), CpuCapacityClass::above8);
  EXPECT_EQ(cpuCapacityClassOfSample(nullptr), CpuCapacityClass::unknown);
  EXPECT_EQ(name(CpuCapacityClass::upTo4), "upTo4");
  EXPECT_TRUE(machineLoadReported(s));
  auto none = s;
  none.systemBusyFraction = std::nan("");
  EXPECT_FALSE(machineLoadReported(none));
}

}  // namespace
}  // namespace qb
