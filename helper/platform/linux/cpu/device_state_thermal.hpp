#pragma once

// Thermal pressure of the machine from sysfs: thermal zones against their
// trip points, processor cooling devices, and processor throttle counters.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/device_files.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// One zone's temperature and trip temperatures, in millidegrees Celsius as
// the kernel reports them.
struct ThermalZoneReading {
  std::int64_t temperature = 0;
  std::optional<std::int64_t> passive;
  std::optional<std::int64_t> hot;
  std::optional<std::int64_t> critical;
};

// The highest pressure over the zones that have a trip temperature, at least
// serious when throttled; none when nothing could tell.
std::optional<ThermalPressure> linuxThermalPressure(bool throttled,
                                                    const std::vector<ThermalZoneReading>& readings);

class LinuxThermal {
 public:
  // How many reads share one scan of sysfs.
  static constexpr int kReadsPerScan = 60;

  // `files` must outlive this object.
  explicit LinuxThermal(DeviceFiles& files) : _files(files) {}

  boost::asio::awaitable<std::optional<ThermalPressure>> read();

 private:
  struct ZoneLayout {
    std::string path;
    std::optional<std::int64_t> passive;
    std::optional<std::int64_t> hot;
    std::optional<std::int64_t> critical;
  };

  std::optional<ThermalPressure> readNow();
  void _scan();
  ZoneLayout scanZone(const std::string& path);

  DeviceFiles& _files;
  std::vector<ZoneLayout> _zones;
  std::vector<std::string> _coolingStatePaths;
  std::vector<std::string> _throttleCounterPaths;
  int _readsSinceScan = kReadsPerScan;
  std::optional<std::int64_t> _lastThrottleTotal;
};

}  // namespace qb::helper
