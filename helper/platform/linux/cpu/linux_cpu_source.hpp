#pragma once

// Processor time of the VPN's processes (the helper itself, the VPN client
// and the client's direct children) from the kernel's /proc files, with the
// machine's totals, the helper's processor capacity limit and the device
// state. Clock ticks are counted at a fixed 100 per second.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/cpu_source.hpp"
#include "helper/platform/linux/cpu/device_state.hpp"
#include "helper/platform/linux/cpu/linux_cpu_source_parsers.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb::helper {

class LinuxCpuSource : public CpuSource, public CpuScopeSource {
 public:
  static constexpr double kTicksPerSecond = 100.0;

  // The VPN client's process id, or none when it is not running.
  using ClientPid = std::function<std::optional<std::int64_t>()>;
  // The whole file as text, or none when it cannot be read.
  using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;
  // A directory's entry names, or none when it cannot be listed.
  using ListNames = std::function<std::optional<std::vector<std::string>>(const std::string& directory)>;

  // `deviceState` must outlive this object.
  LinuxCpuSource(ClientPid clientPid, LinuxDeviceState& deviceState, ReadFile read = readFileText,
                 ListNames listNames = helper::listNames);

  boost::asio::awaitable<std::optional<double>> cumulativeCpuSeconds() override;
  boost::asio::awaitable<std::optional<CpuScopeTimes>> scopeTimes() override;

  // The synchronous work of the two readings above.
  std::optional<double> cumulativeCpuSecondsNow();
  std::optional<CpuScopeTimes> scopeTimesNow();

 private:
  std::optional<std::int64_t> _ticks(const std::string& path);
  std::optional<std::int64_t> _pidTicks(std::int64_t pid);
  std::optional<std::vector<std::int64_t>> _children(std::int64_t pid);
  std::optional<SystemCpuTimes> _system();
  std::optional<double> _capacityBoundOnce();
  std::optional<double> _readCapacityBound();

  ClientPid _clientPid;
  LinuxDeviceState& _deviceState;
  ReadFile _read;
  ListNames _listNames;
  bool _capacityRead = false;
  std::optional<double> _capacityBound;
};

}  // namespace qb::helper
