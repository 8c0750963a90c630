#pragma once

// The Automatic mode's processor sample of the VPN processes over one
// window; travels as "cpu" in the status map and in observations.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Which processes were sampled; the helper samples helperAndClient.
enum class CpuScope { appAndVpn, extension, helperAndClient, pluginHost };
inline constexpr std::string_view kCpuScopeNames[] = {"appAndVpn", "extension", "helperAndClient",
                                                      "pluginHost"};

enum class CpuCompleteness { complete, partial };
inline constexpr std::string_view kCpuCompletenessNames[] = {"complete", "partial"};

// Declared in order of rising pressure, so values compare with < and >.
enum class ThermalPressure { nominal, fair, serious, critical };
inline constexpr std::string_view kThermalPressureNames[] = {"nominal", "fair", "serious", "critical"};

std::string_view name(CpuScope scope) noexcept;
std::string_view name(CpuCompleteness completeness) noexcept;
std::string_view name(ThermalPressure pressure) noexcept;
// "CpuScope.helperAndClient" and so on.
std::string toString(CpuScope scope);
std::string toString(CpuCompleteness completeness);
std::string toString(ThermalPressure pressure);

struct CpuSampleV1 {
  static constexpr std::int64_t kVersion = 1;

  std::int64_t sampledAtMonoMs = 0;  // monotonic ms at the end of the window
  std::int64_t windowMs = 1;         // ms covered, at least 1
  double vpnCpuSeconds = 0.0;        // processor seconds used in the window
  std::optional<CpuScope> scope;
  std::optional<CpuCompleteness> completeness;
  std::optional<double> availableCapacity;         // cores, greater than 0
  std::optional<bool> capacityEstimated;           // true when the capacity is the processor count
  std::optional<std::int64_t> logicalProcessors;   // 1..65536
  std::optional<double> systemBusyFraction;        // 0..1
  std::optional<double> busiestThreadUtilisation;  // 0..1
  std::optional<ThermalPressure> thermalPressure;
  std::optional<bool> powerSave;

  // Absent unless the value is a map with "version" 1 and valid required
  // fields; optional fields that fail their reader are left out.
  static std::optional<CpuSampleV1> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  // "CpuSampleV1(0.25 busy cores over 2000 ms, scope helperAndClient)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const CpuSampleV1&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::CpuSampleV1> {
  std::size_t operator()(const qb::CpuSampleV1& s) const noexcept { return s.hash(); }
};
