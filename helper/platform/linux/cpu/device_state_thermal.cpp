/*
 * Derives one pressure level from sysfs at two rates. A rare scan finds the zones with their trip
 * points, the cooling devices that slow the processor and the throttle counters; the reads in
 * between only fetch current numbers from the remembered paths. linuxThermalPressure then merges
 * them, and the highest level wins. The object keeps the scan result and the last counter sum from
 * one read to the next.
 */
#include "helper/platform/linux/cpu/device_state_thermal.hpp"

#include <string_view>

#include "helper/platform/linux/cpu/linux_device_files.hpp"

namespace qb::helper {

namespace {

constexpr std::string_view kThermalDir = "/sys/class/thermal";
constexpr std::string_view kCpuDir = "/sys/devices/system/cpu";

// Other cooling devices, such as fans, can be active without the processor being slowed, so they
// must not count as throttling.
bool throttlesProcessor(std::string_view type) {
  return type == "Processor" || type == "intel_powerclamp" || type.starts_with("thermal-cpufreq") ||
         type.starts_with("thermal-idle");
}

// N of "trip_point_<N>_type", or none.
std::optional<std::string_view> tripPointNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "trip_point_";
  constexpr std::string_view kSuffix = "_type";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // "trip_point_0_type" has 17 characters, which leaves 17 - 11 - 5 = 1, the "0". In
  // "trip_point_type" prefix and suffix overlap and the length wraps round; substr then takes the
  // rest, "type", which the digit check refuses.
  std::string_view n = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (n.empty()) return std::nullopt;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return n;
}

// A zone may have several trip points of one type; the lowest is reached first, so it decides.
void lower(std::optional<std::int64_t>& trip, std::int64_t value) {
  if (!trip || value < *trip) trip = value;
}

}  // namespace

std::optional<ThermalPressure> linuxThermalPressure(bool throttled,
                                                    const std::vector<ThermalZoneReading>& readings) {
  std::optional<ThermalPressure> highest;
  if (throttled) highest = ThermalPressure::serious;
  for (const auto& r : readings) {
    // A zone without trip points can't tell anything. Counting it as nominal would hide that the
    // answer is unknown.
    if (!r.passive && !r.hot && !r.critical) continue;
    ThermalPressure p = ThermalPressure::nominal;
    // The most severe trip is tested first. At 85000 with passive 80000 and critical 100000 the
    // zone is fair; if the processor is throttled as well, the result stays serious.
    if (r.critical && r.temperature >= *r.critical) {
      p = ThermalPressure::critical;
    } else if (r.hot && r.temperature >= *r.hot) {
      p = ThermalPressure::serious;
    } else if (r.passive && r.temperature >= *r.passive) {
      p = ThermalPressure::fair;
    }
    if (!highest || p > *highest) highest = p;
  }
  return highest;
}

boost::asio::awaitable<std::optional<ThermalPressure>> LinuxThermal::read() { co_return readNow(); }

std::optional<ThermalPressure> LinuxThermal::readNow() {
  // The counter starts at kReadsPerScan, so the first read scans. At one read every 5 s, 60 reads
  // put about five minutes between scans, and a new device may go unseen that long.
  if (_readsSinceScan >= kReadsPerScan) {
    _scan();
    _readsSinceScan = 0;
  }
  ++_readsSinceScan;

  std::vector<ThermalZoneReading> readings;
  for (const auto& zone : _zones) {
    auto temperature = deviceNumber(_files, zone.path + "/temp");
    if (!temperature) continue;
    readings.push_back({*temperature, zone.passive, zone.hot, zone.critical});
  }

  bool throttled = false;
  for (const auto& path : _coolingStatePaths) {
    // A state above 0 means the device is cooling right now; an unreadable one counts as idle.
    if (deviceNumber(_files, path).value_or(0) > 0) throttled = true;
  }

  if (!_throttleCounterPaths.empty()) {
    std::int64_t total = 0;
    for (const auto& path : _throttleCounterPaths) total += deviceNumber(_files, path).value_or(0);
    // The counters only add up events, so a rise since the last read is the sign, not the value:
    // 12 then 15 is throttling, 15 then 15 is not. The first read only sets the baseline.
    if (_lastThrottleTotal && *_lastThrottleTotal < total) throttled = true;
    _lastThrottleTotal = total;
  }

  return linuxThermalPressure(throttled, readings);
}

LinuxThermal::ZoneLayout LinuxThermal::scanZone(const std::string& path) {
  ZoneLayout zone{path, std::nullopt, std::nullopt, std::nullopt};
  for (const auto& entry : deviceNames(_files, path)) {
    auto n = tripPointNumber(entry);
    if (!n) continue;
    std::string prefix = path + "/trip_point_" + std::string(*n);
    auto type = deviceText(_files, prefix + "_type");
    auto temperature = deviceNumber(_files, prefix + "_temp");
    // A trip at zero or below is taken as not set; otherwise nearly every temperature would be
    // past it.
    if (!temperature || *temperature < 1) continue;
    if (type == "passive") {
      lower(zone.passive, *temperature);
    } else if (type == "hot") {
      lower(zone.hot, *temperature);
    } else if (type == "critical") {
      lower(zone.critical, *temperature);
    }
  }
  return zone;
}

void LinuxThermal::_scan() {
  std::vector<ZoneLayout> zones;
  std::vector<std::string> coolingStatePaths;
  std::vector<std::string> counterPaths;

  const std::string thermalDir(kThermalDir);
  for (const auto& name : deviceNames(_files, thermalDir)) {
    std::string path = thermalDir + "/" + name;
    if (isPrefixedNumber(name, "thermal_zone")) {
      zones.push_back(scanZone(path));
    } else if (isPrefixedNumber(name, "cooling_device")) {
      auto type = deviceText(_files, path + "/type");
      if (type && throttlesProcessor(*type)) coolingStatePaths.push_back(path + "/cur_state");
    }
  }

  const std::string cpuDir(kCpuDir);
  for (const auto& name : deviceNames(_files, cpuDir)) {
    if (!isPrefixedNumber(name, "cpu")) continue;
    for (std::string_view counter : {"core_throttle_count", "package_throttle_count"}) {
      std::string path = cpuDir + "/" + name + "/thermal_throttle/" + std::string(counter);
      // Only counters that can be read now are kept, so processors without them add no paths.
      if (deviceNumber(_files, path)) counterPaths.push_back(std::move(path));
    }
  }

  // A changed set of counters has a new sum; it must not read as throttling.
  if (counterPaths.size() != _throttleCounterPaths.size()) _lastThrottleTotal.reset();

  _zones = std::move(zones);
  _coolingStatePaths = std::move(coolingStatePaths);
  _throttleCounterPaths = std::move(counterPaths);
}

}  // namespace qb::helper
