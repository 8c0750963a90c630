#pragma once

// The DHCP client (`udhcpc`) on the tunnel adapter: its command line, the
// check of what a lease may carry into a command, and its stop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

// udhcpc in the foreground on the adapter with `script` as its event script.
std::vector<std::string> dhcpClientArguments(const std::string& script, const std::string& pidFile);

// A lease as the DHCP server sent it is outside input: only IPv4 literals of
// a unicast address may reach `ip` or a resolver, and only a prefix length of
// 1 to 32. A bad router or DNS server is dropped, a bad prefix length becomes
// 24, each with a warning; a bad address gives none.
std::optional<DhcpLease> acceptLease(DhcpLease lease, const std::function<void(std::string_view)>& warn);

// SIGTERM, then up to `grace` for the exit, then SIGKILL without waiting.
boost::asio::awaitable<void> stopProcess(std::shared_ptr<ManagedProcess> process,
                                         std::chrono::nanoseconds grace);

// The DHCP client of the tunnel adapter. The lease reaches the helper through
// its event script (the helper's own executable), which writes the lease
// file this object polls.
class DhcpClient {
 public:
  static constexpr std::size_t kOutputLines = 8;
  static constexpr std::chrono::seconds kStopGrace{3};
  static constexpr std::chrono::seconds kHookSilenceGrace{2};

  // `ownExecutable` is the resolved path of the running helper.
  DhcpClient(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup,
             std::string ownExecutable, std::chrono::nanoseconds pollInterval, Log log);
  // No DHCP client outlives the object that owns it.
  ~DhcpClient();
  DhcpClient(const DhcpClient&) = delete;
  DhcpClient& operator=(const DhcpClient&) = delete;

  // Throws NetworkSetupException when udhcpc is not installed.
  boost::asio::awaitable<void> start();
  // None on time-out or when `cancelled` answers true.
  boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                std::function<bool()> cancelled);
  boost::asio::awaitable<void> stop();

  // The client's last lines, addresses masked.
  const std::deque<std::string>& output() const { return _output; }
  bool running() const { return _process != nullptr; }

 private:
  void _onOutput(const std::string& line);
  std::string _leaseFile() const { return _paths.privateDir + "/dhcp.env"; }

  CommandRunner& _runner;
  const LinuxPaths& _paths;
  FindProgram _programLookup;
  std::string _ownExecutable;
  std::chrono::nanoseconds _pollInterval;
  Log _log;
  std::shared_ptr<ManagedProcess> _process;
  std::deque<std::string> _output;
  std::optional<rt::LoopClock::time_point> _leaseSeenAt;
  bool _hookSilenceLogged = false;
  // Ended by the destructor; the output handler checks it.
  rt::LifeToken _life;
};

}  // namespace qb::helper
