#pragma once

// Whether the machine runs a power-saving profile, read from the
// power-profiles daemon over the system bus, else from TLP, else from tuned.
// Here beside the helper's client so that both the helper's device state and
// the desktop app's power monitor run the one reader.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/platform/device_files.hpp"
#include "process/command_runner.hpp"
#include "qb_core/device/device_power.hpp"

namespace qb::helper {

// The power profile the device reports (unknown: a profile is active but is
// none of the other three) and where it came from, such as "tlp:2" or
// "power-profiles-daemon:balanced": the core's records.
using PowerProfile = qb::PowerProfile;
using PowerProfileReading = qb::DevicePowerProfileReading;

// The profile name in busctl's answer to a Get of "ActiveProfile"
// ('s "balanced"', optionally after 'v '), or none.
std::optional<std::string> parseBusctlProfile(std::string_view text);

// Whether busctl could reach a system bus: false only when no bus address is
// set (`address`, DBUS_SYSTEM_BUS_ADDRESS) and nothing is at the bus's
// standard socket, where busctl would only fail to connect.
bool systemBusMayAnswer(const std::optional<std::string>& address,
                        const std::string& socketPath = "/run/dbus/system_bus_socket");
// The same for this process's environment.
bool systemBusMayAnswer();

class LinuxPowerSave {
 public:
  // Asked before each bus call; none: always call.
  using BusCheck = std::function<bool()>;

  struct BusCandidate {
    std::string_view busName;  // also the interface name
    std::string_view objectPath;
  };
  // 0: the daemon under UPower; 1: the same daemon under its older name.
  static constexpr std::array<BusCandidate, 2> kBusCandidates{{
      {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
      {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
  }};
  static constexpr std::chrono::seconds kBusCallLimit{2};

  // Both must outlive this object.
  LinuxPowerSave(CommandRunner& runner, DeviceFiles& files, BusCheck busCheck = {})
      : _runner(runner), _files(files), _busCheck(std::move(busCheck)) {}

  // True in a power-saving profile, false in any other, none when unknown.
  boost::asio::awaitable<std::optional<bool>> read();
  boost::asio::awaitable<std::optional<PowerProfileReading>> readProfile();

  // The bus candidate that answered last; asked first next time.
  int preferredCandidate() const noexcept { return _preferred; }

 private:
  boost::asio::awaitable<std::optional<PowerProfileReading>> _profilesDaemon();
  std::optional<PowerProfileReading> _tlp();
  std::optional<PowerProfileReading> _tuned();

  CommandRunner& _runner;
  DeviceFiles& _files;
  BusCheck _busCheck;
  int _preferred = 0;
};

}  // namespace qb::helper
