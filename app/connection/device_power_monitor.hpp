#pragma once

// The one place that reads the device's power state (battery, mains, power
// profile) and turns it into the power verdict the Automatic mode obeys. It
// has no timer: it reads when asked (at start-up, by the device power card,
// and by the controller's power-saving check). A source that hangs or fails
// never holds a refresh longer than 1.5 s: the previous reading stands in.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process/command_runner.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/device/device_power.hpp"
#include "qb_core/optimizer/power_gate.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/runtime/observable.hpp"

namespace qb::app {

struct DevicePowerState {
  std::optional<DevicePowerV1> reading;
  AutoPowerVerdict verdict = AutoPowerVerdict::free();
  bool operator==(const DevicePowerState&) const = default;
};

// A pending reading; none when the source fails.
using DevicePowerSource = std::function<boost::asio::awaitable<std::optional<DevicePowerV1>>()>;

// The Linux source: the power-supply class under `supplies`, the power
// profile over the system bus (through `runner`) or from the TLP and tuned
// files under `filesRoot` ("" for the machine's own), the profile read at
// most every 30 s of the loop's clock.
DevicePowerSource linuxDevicePowerSource(
    std::shared_ptr<CommandRunner> runner,
    std::filesystem::path supplies = std::string(LinuxDevicePowerReader::kDefaultRoot),
    std::string filesRoot = {});

struct PowerRefresh {
  // Keep the thermal pressure the last check gave (start-up, the card).
  bool keepThermal = false;
  // The latest CPU sample's pressure, when at most 5 s old.
  std::optional<ThermalPressure> thermal;
};

class DevicePowerMonitor {
 public:
  static constexpr std::chrono::milliseconds kReadLimit{1500};

  DevicePowerMonitor(boost::asio::any_io_executor executor, DevicePowerSource source);

  // Reads the source, updates the state and gives the verdict.
  boost::asio::awaitable<AutoPowerVerdict> refresh(PowerRefresh options = {});
  // The controller's power-saving check: a refresh with the sample's
  // pressure, and a log line when the verdict `caller` saw last changes.
  boost::asio::awaitable<AutoPowerVerdict> check(std::optional<ThermalPressure> thermal,
                                                 std::function<void(std::string_view)> log,
                                                 std::string caller = "auto");

  const DevicePowerState& state() const noexcept { return _state.value(); }
  rt::Observable<DevicePowerState>& observable() noexcept { return _state; }
  const std::optional<ThermalPressure>& thermal() const noexcept { return _thermal; }
  // Later refreshes change nothing and give a free verdict.
  void dispose() noexcept { _life.end(); }

 private:
  boost::asio::any_io_executor _executor;
  DevicePowerSource _source;
  AutoPowerGate _gate;
  std::optional<ThermalPressure> _thermal;
  rt::Observable<DevicePowerState> _state{DevicePowerState{}};
  // The verdict each caller saw last (a few fixed callers).
  std::map<std::string, AutoPowerVerdict, std::less<>> _seen;
  rt::LifeToken _life;
};

}  // namespace qb::app
