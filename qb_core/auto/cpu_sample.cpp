/*
 * Converts processor samples between JSON maps and a typed struct, and gives them text and hash
 * forms. Reading has two stages: the version, sample time, window and processor seconds must all
 * pass or no sample results, and after that a bad optional value costs just its own field. Enum
 * values travel as names, so writing goes through the name functions and reading searches the same
 * header tables. The struct holds no link to the JSON it came from.
 */
#include "qb_core/auto/cpu_sample.hpp"

#include <cstdio>
#include <functional>
#include <limits>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using json::get;

}  // namespace

// The enum value is the index into the name table, so enumerators and names must stay in the same
// order. The index is not checked: a value cast from an outside integer must be in range first.
std::string_view name(CpuScope scope) noexcept { return kCpuScopeNames[static_cast<int>(scope)]; }
std::string_view name(CpuCompleteness c) noexcept { return kCpuCompletenessNames[static_cast<int>(c)]; }
std::string_view name(ThermalPressure p) noexcept { return kThermalPressureNames[static_cast<int>(p)]; }
std::string toString(CpuScope scope) { return "CpuScope." + std::string(name(scope)); }
std::string toString(CpuCompleteness c) { return "CpuCompleteness." + std::string(name(c)); }
std::string toString(ThermalPressure p) { return "ThermalPressure." + std::string(name(p)); }

std::optional<CpuSampleV1> CpuSampleV1::fromMap(const boost::json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  // Equal lower and upper bounds accept version 1 and nothing else, so a map in a later format is
  // refused whole.
  if (!autowire::wireInt(get(*m, "version"), kVersion, kVersion)) return std::nullopt;
  auto sampledAt = autowire::wireInt(get(*m, "sampledAtMonoMs"), 0, autowire::kMaxSafeInt);
  auto window = autowire::wireInt(get(*m, "windowMs"), 1, autowire::kMaxSafeInt);
  auto cpuSeconds = autowire::wireDouble(get(*m, "vpnCpuSeconds"), std::numeric_limits<double>::max());
  if (!sampledAt || !window || !cpuSeconds) return std::nullopt;

  CpuSampleV1 s;
  s.sampledAtMonoMs = *sampledAt;
  s.windowMs = *window;
  s.vpnCpuSeconds = *cpuSeconds;
  s.scope = autowire::wireEnum<CpuScope>(get(*m, "scope"), kCpuScopeNames);
  s.completeness = autowire::wireEnum<CpuCompleteness>(get(*m, "completeness"), kCpuCompletenessNames);
  auto capacity = autowire::wireDouble(get(*m, "availableCapacity"), std::numeric_limits<double>::max());
  // A capacity of zero is dropped and the rest of the sample kept, since the field promises more
  // than 0 cores.
  if (capacity && *capacity > 0.0) s.availableCapacity = capacity;
  s.capacityEstimated = json::readBool(get(*m, "capacityEstimated"));
  s.logicalProcessors = autowire::wireInt(get(*m, "logicalProcessors"), 1, 65536);
  s.systemBusyFraction = autowire::wireDouble(get(*m, "systemBusyFraction"), 1.0);
  s.busiestThreadUtilisation = autowire::wireDouble(get(*m, "busiestThreadUtilisation"), 1.0);
  s.thermalPressure = autowire::wireEnum<ThermalPressure>(get(*m, "thermalPressure"), kThermalPressureNames);
  s.powerSave = json::readBool(get(*m, "powerSave"));
  return s;
}

boost::json::object CpuSampleV1::toMap() const {
  boost::json::object m;
  m["version"] = kVersion;
  m["sampledAtMonoMs"] = sampledAtMonoMs;
  m["windowMs"] = windowMs;
  m["vpnCpuSeconds"] = vpnCpuSeconds;  // a double: written as a real even when whole
  if (scope) m["scope"] = name(*scope);
  if (completeness) m["completeness"] = name(*completeness);
  json::putIf(m, "availableCapacity", availableCapacity);
  json::putIf(m, "capacityEstimated", capacityEstimated);
  json::putIf(m, "logicalProcessors", logicalProcessors);
  json::putIf(m, "systemBusyFraction", systemBusyFraction);
  json::putIf(m, "busiestThreadUtilisation", busiestThreadUtilisation);
  if (thermalPressure) m["thermalPressure"] = name(*thermalPressure);
  json::putIf(m, "powerSave", powerSave);
  return m;
}

std::string CpuSampleV1::toString() const {
  char busy[64];
  // Dividing by the window in seconds gives average busy cores: 0.5 s over 2000 ms is 0.5 / 2.0 =
  // 0.25. Parsed and default samples have a window of at least 1 ms, so the divisor is not zero. A
  // huge value is cut to fit the buffer.
  std::snprintf(busy, sizeof busy, "%.2f", vpnCpuSeconds / (static_cast<double>(windowMs) / 1000.0));
  return "CpuSampleV1(" + std::string(busy) + " busy cores over " + std::to_string(windowMs) + " ms, scope " +
         std::string(scope ? name(*scope) : "unknown") + ")";
}

// Mixes in the same fields that the defaulted equality compares, so equal samples hash alike. A
// field excluded from equality must stay out of here too.
std::size_t CpuSampleV1::hash() const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(sampledAtMonoMs);
  h = hashMix(h, std::hash<std::int64_t>{}(windowMs));
  h = hashMix(h, std::hash<double>{}(vpnCpuSeconds));
  h = hashMix(h, hashOf(scope));
  h = hashMix(h, hashOf(completeness));
  h = hashMix(h, hashOf(availableCapacity));
  h = hashMix(h, hashOf(capacityEstimated));
  h = hashMix(h, hashOf(logicalProcessors));
  h = hashMix(h, hashOf(systemBusyFraction));
  h = hashMix(h, hashOf(busiestThreadUtilisation));
  h = hashMix(h, hashOf(thermalPressure));
  return hashMix(h, hashOf(powerSave));
}

}  // namespace qb
