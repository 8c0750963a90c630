/*
 * Turns CPU samples into a core budget, a verdict on sustained load and a yes or no to stepping
 * up. `evaluateCpuBudget` reads one sample and leaves whatever it cannot establish empty, while
 * `sustained` walks back through the span to judge the last 10 seconds. `cpuPressureSource` and
 * `stepUpRefusal` combine the two, taking the last sample as the current one, so spans must be
 * ordered oldest first. Results are often three-valued: an empty optional means unknown, and
 * callers test `== true` so that unknown does not count as pressure.
 */
#include "qb_core/optimizer/cpu_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qb {
namespace {

constexpr std::int64_t kSustainedWindowMs = 10'000;
// Absorbs floating-point rounding in the summed shares, so a load exactly at the threshold still
// counts.
constexpr double kSustainedTolerance = 0.000000001;
constexpr double kMachinePressure = 0.85;
constexpr double kThreadPressure = 0.9;

// The window must be above zero because `evaluateCpuBudget` divides by it.
bool sampleUsable(const CpuSampleV1& s) noexcept {
  return s.windowMs > 0 && std::isfinite(s.vpnCpuSeconds) && s.vpnCpuSeconds >= 0.0;
}
bool windowUsable(const CpuSampleV1& s) noexcept {
  return s.windowMs >= CpuBudget::kMinWindowMs && s.windowMs <= CpuBudget::kMaxWindowMs;
}
// A share outside 0 to 1 is treated as unknown rather than clamped; both ends are valid.
std::optional<double> knownShare(const std::optional<double>& v) noexcept {
  if (!v || !std::isfinite(*v) || *v < 0.0 || *v > 1.0) return std::nullopt;
  return v;
}
std::optional<double> knownCapacity(const CpuSampleV1& s) noexcept {
  if (!s.availableCapacity || !std::isfinite(*s.availableCapacity) || *s.availableCapacity <= 0.0)
    return std::nullopt;
  return s.availableCapacity;
}
// A missing reading stays unknown instead of becoming "no pressure".
std::optional<bool> thermalOf(const CpuSampleV1& s) noexcept {
  if (!s.thermalPressure) return std::nullopt;
  return *s.thermalPressure >= ThermalPressure::serious;
}
// A negative age is refused as well as one that is too old.
bool ageFresh(CpuSampleAge age) noexcept { return age.count() >= 0 && age <= CpuBudget::kOldestUsable; }

std::string twoDecimals(std::optional<double> v) {
  if (!v) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", *v);
  return buf;
}

using ShareOf = std::optional<double> CpuSampleV1::*;

// The walk's stop test: the sample belongs to the same process set as the
// newest one and ends within [c, p].
bool walkable(const CpuSampleV1& s, const CpuSampleV1& newest, std::int64_t c, std::int64_t p) noexcept {
  return s.windowMs > 0 && s.scope == newest.scope && s.availableCapacity == newest.availableCapacity &&
         s.logicalProcessors == newest.logicalProcessors && s.sampledAtMonoMs <= p && s.sampledAtMonoMs >= c;
}
bool readable(const CpuSampleV1& s, ShareOf share) noexcept {
  return sampleUsable(s) && windowUsable(s) && knownShare(s.*share);
}

// Time-weighted share of the last 10 s, walking back from the newest sample.
std::optional<bool> sustained(std::span<const CpuSampleV1> samples, ShareOf share, double threshold) {
  // `c` is the start of the time covered so far and `p` the end of the sample visited last;
  // coverage always reaches from `c` to `end` without a hole.
  if (samples.empty()) return std::nullopt;
  const CpuSampleV1& newest = samples.back();
  const std::int64_t end = newest.sampledAtMonoMs;
  std::int64_t c = end;
  std::int64_t p = end;
  double busy = 0.0;
  for (std::size_t i = samples.size(); i-- > 0 && end - c < kSustainedWindowMs;) {
    const CpuSampleV1& s = samples[i];
    // A sample ending before `c` would leave a gap, and one from another scope or capacity
    // describes a different load, so the walk stops there and keeps what it has.
    if (!walkable(s, newest, c, p)) break;
    if (i > 0) {
      const CpuSampleV1& older = samples[i - 1];
      if (walkable(older, newest, c, s.sampledAtMonoMs) && readable(older, share)) {
        // An older sample that ends inside the covered time stands for this one.
        p = s.sampledAtMonoMs;
        continue;
      }
    }
    // An unreadable sample ends the walk unless an older readable one could stand for it above.
    if (!readable(s, share)) break;
    // Only the part before `c` is added, so overlapping windows are not counted twice, and nothing
    // older than 10 s gets in.
    const std::int64_t start = std::max(s.sampledAtMonoMs - s.windowMs, end - kSustainedWindowMs);
    if (start < c) {
      busy += *(s.*share) * static_cast<double>(c - start);
      c = start;
    }
    p = s.sampledAtMonoMs;
  }
  const double covered = static_cast<double>(end - c);
  const double missing = static_cast<double>(kSustainedWindowMs) - covered;
  // Measured in busy milliseconds: at a threshold of 0.85 about 8500 are needed. Shares of 0.9 and
  // 0.8 over 5 s each give 4500 + 4000 = 8500, which is enough.
  const double need = (threshold - kSustainedTolerance) * static_cast<double>(kSustainedWindowMs);
  if (missing <= 0.0) return busy >= need;
  // The uncovered time is assumed fully busy. With 4 s covered at 0.1 the most possible is 400 +
  // 6000 = 6400, so the answer is already false; at 0.9 it is 3600 + 6000 = 9600 and stays open.
  if (busy + missing < need) return false;
  return std::nullopt;
}

}  // namespace

// The enum value is the index, so the name arrays must keep the order of their enums.
std::string_view name(CpuCapacityClass cls) noexcept { return kCpuCapacityClassNames[static_cast<int>(cls)]; }
std::string_view name(CpuPressureSource source) noexcept {
  return kCpuPressureSourceNames[static_cast<int>(source)];
}

// Upper bounds are inclusive: 2.0 cores is `upTo2`, 2.5 is `upTo4`.
CpuCapacityClass cpuCapacityClassOf(std::optional<double> cores) noexcept {
  if (!cores || !std::isfinite(*cores) || *cores <= 0.0) return CpuCapacityClass::unknown;
  if (*cores <= 1.0) return CpuCapacityClass::upTo1;
  if (*cores <= 2.0) return CpuCapacityClass::upTo2;
  if (*cores <= 4.0) return CpuCapacityClass::upTo4;
  if (*cores <= 8.0) return CpuCapacityClass::upTo8;
  return CpuCapacityClass::above8;
}

CpuCapacityClass cpuCapacityClassOfSample(const CpuSampleV1* sample) noexcept {
  return sample ? cpuCapacityClassOf(sample->availableCapacity) : CpuCapacityClass::unknown;
}

std::string CpuBudget::toString() const {
  std::string s = "CpuBudget(budget " + twoDecimals(budget) + ", busy " + twoDecimals(busy) + ", other " +
                  twoDecimals(other) + ", capacity " + twoDecimals(capacity);
  if (!fresh) s += ", stale";
  if (!windowUsable) s += ", unusable window";
  return s + ")";
}

// Fills the result in stages. A stale or unusable sample yields only the two flags, an unusable
// window adds capacity and thermal state, and a good window adds `busy`. `other` and `budget` are
// set together or not at all.
CpuBudget evaluateCpuBudget(const CpuSampleV1& sample, CpuSampleAge age) {
  CpuBudget b;
  b.fresh = ageFresh(age);
  b.windowUsable = windowUsable(sample);
  if (!b.fresh || !sampleUsable(sample)) return b;
  b.capacity = knownCapacity(sample);
  b.thermal = thermalOf(sample);
  if (!b.windowUsable) return b;
  // Average cores in use: 3 CPU seconds in a 2000 ms window are 1.5 cores.
  const double busy = sample.vpnCpuSeconds / (static_cast<double>(sample.windowMs) / 1000.0);
  b.busy = busy;
  const auto share = knownShare(sample.systemBusyFraction);
  // Other processes' load is only known when the sampled processes may use
  // the whole machine and their own load fits inside the machine's.
  if (b.capacity && share && sample.scope && sample.logicalProcessors &&
      sample.completeness == CpuCompleteness::complete &&
      *b.capacity == static_cast<double>(*sample.logicalProcessors) &&
      busy <= (*share + CpuBudget::kConsistencyMargin) * *b.capacity) {
    // With 8 cores at a share of 0.5, 4 cores are busy; if 1.5 are the sampled processes' own, 2.5
    // belong to others. The margin above lets `busy` slightly exceed the machine's figure, which
    // the floor at zero absorbs.
    b.other = std::max(0.0, *share * *b.capacity - busy);
    b.budget = std::max(0.0, CpuBudget::kRoomShare * *b.capacity - *b.other);
  }
  return b;
}

std::optional<bool> sustainedTotalPressure(std::span<const CpuSampleV1> samples) {
  return sustained(samples, &CpuSampleV1::systemBusyFraction, kMachinePressure);
}

std::optional<bool> sustainedThreadPressure(std::span<const CpuSampleV1> samples) {
  return sustained(samples, &CpuSampleV1::busiestThreadUtilisation, kThreadPressure);
}

// Without a usable split between own and other load, sustained pressure is put down to the VPN,
// and so is a tie. When others use more, they are named as the source only if the tunnel is known
// to be quiet; an unknown state counts as tunnel traffic.
CpuPressureSource cpuPressureSource(CpuSampleAge age, std::span<const CpuSampleV1> samples,
                                    std::optional<bool> tunnelQuiet) {
  if (samples.empty()) return CpuPressureSource::none;
  const CpuBudget b = evaluateCpuBudget(samples.back(), age);
  if (!b.fresh) return CpuPressureSource::none;
  if (sustainedTotalPressure(samples) != true) return CpuPressureSource::none;
  if (!b.other || !b.busy) return CpuPressureSource::vpn;
  if (*b.other > *b.busy)
    return tunnelQuiet == true ? CpuPressureSource::other : CpuPressureSource::tunnelTraffic;
  return CpuPressureSource::vpn;
}

// Not the opposite of `vpnPressureNow`: under `tunnelTraffic` both are false.
bool otherLoadNow(CpuSampleAge age, std::span<const CpuSampleV1> samples, std::optional<bool> tunnelQuiet) {
  return cpuPressureSource(age, samples, tunnelQuiet) == CpuPressureSource::other;
}

bool vpnPressureNow(CpuSampleAge age, std::span<const CpuSampleV1> samples, std::optional<bool> tunnelQuiet) {
  return cpuPressureSource(age, samples, tunnelQuiet) == CpuPressureSource::vpn;
}

// Returns the first reason that applies, or none when stepping up is allowed. Pressure that cannot
// be judged yet does not refuse by itself.
std::optional<std::string> stepUpRefusal(CpuSampleAge age, std::span<const CpuSampleV1> samples,
                                         bool withoutMachineLoad) {
  if (samples.empty()) return "no CPU sample";
  const CpuBudget b = evaluateCpuBudget(samples.back(), age);
  if (!b.fresh) return "the CPU sample is " + std::to_string(age.count() / 1'000'000) + " s old";
  if (!b.windowUsable) return "the CPU sample's window is not usable";
  if (b.thermal == true) return "thermal pressure";
  if (sustainedTotalPressure(samples) == true) return "sustained CPU pressure";
  if (sustainedThreadPressure(samples) == true) return "sustained pressure on one thread";
  std::optional<double> room;
  if (b.budget && b.busy) room = *b.budget - *b.busy;
  // `withoutMachineLoad` matters only when the room is unknown; it does not override a known lack
  // of room. The process's own load is then the sole measure.
  if (!room && withoutMachineLoad) {
    if (!b.busy) return "the app and VPN's own CPU is not known";
    if (*b.busy >= CpuBudget::kOwnLoadLimit)
      return "the app and VPN use " + twoDecimals(b.busy) + " cores (room below 0.75)";
    return std::nullopt;
  }
  if (!room || !b.capacity) return "no machine load known";
  // Room exactly at the limit passes.
  if (*room < CpuBudget::kStepUpRoom * *b.capacity)
    return "headroom " + twoDecimals(room) + " of " + twoDecimals(b.capacity) + " cores";
  return std::nullopt;
}

bool mayStepUp(CpuSampleAge age, std::span<const CpuSampleV1> samples, bool withoutMachineLoad) {
  return !stepUpRefusal(age, samples, withoutMachineLoad);
}

// Says only that the share is valid; `evaluateCpuBudget` may still leave `other` empty for the
// same sample.
bool machineLoadReported(const CpuSampleV1& sample) noexcept {
  return knownShare(sample.systemBusyFraction).has_value();
}

}  // namespace qb
