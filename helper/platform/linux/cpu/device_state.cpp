/*
 * Pairs two background values, power saving and thermal pressure, each with its own period and run
 * limit but timed by the same clock. Reading a value starts nothing, so the owner has to keep
 * calling refreshIfDue for them to stay known.
 */
#include "helper/platform/linux/cpu/device_state.hpp"

#include <utility>

#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

namespace asio = boost::asio;

std::int64_t sinceStart() {
  // Set once, on the first call, even with several threads; later calls count from the same
  // origin.
  static const std::int64_t start = rt::Clock::monoMs();
  return rt::Clock::monoMs() - start;
}

LinuxDeviceState::LinuxDeviceState(asio::any_io_executor executor, CommandRunner& runner, DeviceFiles& files,
                                   MonotonicMs clock, LinuxPowerSave::BusCheck busCheck)
    : _power(std::make_shared<LinuxPowerSave>(runner, files, std::move(busCheck))),
      _thermal(std::make_shared<LinuxThermal>(files)),
      // The readers hold their reader objects: a refresh may outlive this object.
      _powerSave(
          executor, [power = _power]() { return power->read(); }, kPowerSavePeriod, kPowerSaveRunLimit,
          clock),
      _thermalPressure(
          executor, [thermal = _thermal]() { return thermal->read(); }, kThermalPeriod, kThermalRunLimit,
          clock) {}

void LinuxDeviceState::refreshIfDue() {
  _powerSave.refreshIfDue();
  _thermalPressure.refreshIfDue();
}

}  // namespace qb::helper
