#pragma once

// Whether the machine has CPU room for more tunnel connections or a speed
// experiment, from the helper's recent CPU samples. Pure functions of the
// samples the caller holds (oldest first) and the age of the newest one.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qb_core/auto/cpu_sample.hpp"

namespace qb {

// Declared in rising order of cores; carried by name.
enum class CpuCapacityClass { unknown, upTo1, upTo2, upTo4, upTo8, above8 };
inline constexpr std::string_view kCpuCapacityClassNames[] = {"unknown", "upTo1", "upTo2",
                                                              "upTo4",   "upTo8", "above8"};
std::string_view name(CpuCapacityClass cls) noexcept;

// The class of a number of cores: unknown for none, a non-finite value or
// one at or below 0.
CpuCapacityClass cpuCapacityClassOf(std::optional<double> cores) noexcept;
// The class of a sample's available capacity; unknown without a sample.
CpuCapacityClass cpuCapacityClassOfSample(const CpuSampleV1* sample) noexcept;

// Which load causes sustained pressure, in the order the optimizer ranks by.
enum class CpuPressureSource { none, other, vpn, tunnelTraffic };
inline constexpr std::string_view kCpuPressureSourceNames[] = {"none", "other", "vpn", "tunnelTraffic"};
std::string_view name(CpuPressureSource source) noexcept;

// Age of a sample: the time since the newest sample first reached the app.
using CpuSampleAge = std::chrono::microseconds;

struct CpuBudget {
  static constexpr CpuSampleAge kOldestUsable{5'000'000};
  static constexpr std::int64_t kMinWindowMs = 3'000;
  static constexpr std::int64_t kMaxWindowMs = 30'000;
  static constexpr double kConsistencyMargin = 0.02;
  static constexpr double kRoomShare = 0.75;
  static constexpr double kStepUpRoom = 0.05;
  static constexpr double kOwnLoadLimit = 0.75;

  bool fresh = false;
  bool windowUsable = false;
  std::optional<double> busy;      // cores used by the app and the VPN
  std::optional<double> capacity;  // cores available
  std::optional<double> other;     // cores used by other processes
  std::optional<double> budget;    // cores of room left
  std::optional<bool> thermal;

  // "CpuBudget(budget 3.00, busy 1.00, other 3.00, capacity 8.00)", with
  // ", stale" and ", unusable window" when they apply.
  std::string toString() const;
  bool operator==(const CpuBudget&) const = default;
};

CpuBudget evaluateCpuBudget(const CpuSampleV1& sample, CpuSampleAge age);

// Whether the machine, or its busiest thread, was under pressure for the
// last 10 s: true, false, or none when the samples do not cover enough time
// to tell.
std::optional<bool> sustainedTotalPressure(std::span<const CpuSampleV1> samples);
std::optional<bool> sustainedThreadPressure(std::span<const CpuSampleV1> samples);

// `tunnelQuiet`: the tunnel carried at most 1 Mbit/s while the newest sample
// was taken; none when not known.
CpuPressureSource cpuPressureSource(CpuSampleAge age, std::span<const CpuSampleV1> samples,
                                    std::optional<bool> tunnelQuiet);
bool otherLoadNow(CpuSampleAge age, std::span<const CpuSampleV1> samples, std::optional<bool> tunnelQuiet);
bool vpnPressureNow(CpuSampleAge age, std::span<const CpuSampleV1> samples, std::optional<bool> tunnelQuiet);

// Why the tunnel may not add connections now, or none when it may.
// `withoutMachineLoad` lets the app's own load alone decide when the machine's
// load is not known.
std::optional<std::string> stepUpRefusal(CpuSampleAge age, std::span<const CpuSampleV1> samples,
                                         bool withoutMachineLoad);
bool mayStepUp(CpuSampleAge age, std::span<const CpuSampleV1> samples, bool withoutMachineLoad);

// The sample carries a usable share of the whole machine's busy time.
bool machineLoadReported(const CpuSampleV1& sample) noexcept;

}  // namespace qb
