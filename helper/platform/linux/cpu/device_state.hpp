#pragma once

// Whether the machine is in a power-saving profile and how much thermal
// pressure it is under, readable at any moment without waiting: both are
// refreshed in the background and read as unknown when stale.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "helper/client/power_profile.hpp"
#include "helper/platform/device_files.hpp"
#include "helper/platform/linux/cpu/device_state_thermal.hpp"
#include "helper/util/background_value.hpp"
#include "process/command_runner.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

// Milliseconds of a process-wide stopwatch that starts at its first use.
std::int64_t sinceStart();

class LinuxDeviceState {
 public:
  using MonotonicMs = std::function<std::int64_t()>;

  static constexpr std::chrono::seconds kPowerSavePeriod{30};
  // Twice the bus-call limit, plus one second.
  static constexpr std::chrono::seconds kPowerSaveRunLimit{5};
  static constexpr std::chrono::seconds kThermalPeriod{5};
  static constexpr std::chrono::seconds kThermalRunLimit{2};

  // `runner` and `files` must outlive this object and any refresh it started.
  // `busCheck` is asked before each bus call (none: always call; the helper
  // passes systemBusMayAnswer).
  LinuxDeviceState(boost::asio::any_io_executor executor, CommandRunner& runner, DeviceFiles& files,
                   MonotonicMs clock = sinceStart, LinuxPowerSave::BusCheck busCheck = {});

  std::optional<bool> powerSave() const { return _powerSave.current(); }
  std::optional<ThermalPressure> thermalPressure() const { return _thermalPressure.current(); }
  // Starts the refreshes that are due; never waits.
  void refreshIfDue();

 private:
  std::shared_ptr<LinuxPowerSave> _power;
  std::shared_ptr<LinuxThermal> _thermal;
  BackgroundValue<bool> _powerSave;
  BackgroundValue<ThermalPressure> _thermalPressure;
};

}  // namespace qb::helper
