#pragma once

// The one object that changes the host network for a VPN session: host-route
// pins that keep the servers on the physical network, and the tunnel
// adapter's DHCP lease, address, split routes and IPv6 guard. Every change
// it makes is kept in the host change record, and every undo may be repeated.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "helper/platform/df_echo_link.hpp"
#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/path_probe_result.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/platform/platform_network.hpp"
#include "helper/platform/traffic_counters.hpp"
#include "helper/platform/virtual_mac.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

struct LinuxNetworkSettings {
  using ProgramLookup = std::function<std::optional<std::string>(std::string_view name)>;
  std::chrono::nanoseconds leasePollInterval = std::chrono::milliseconds(250);
  // findExecutable when empty.
  ProgramLookup programLookup;
};

class LinuxNetwork : public PlatformNetwork {
 public:
  using Settings = LinuxNetworkSettings;
  using ProgramLookup = LinuxNetworkSettings::ProgramLookup;
  using Limit = PlatformNetwork::Limit;

  static constexpr const char* kTunnelInterface = "vpn_vpn";
  static constexpr int kPinProtocol = 157;
  static constexpr std::size_t kDhcpOutputLines = 8;
  static constexpr std::chrono::seconds kDhcpStopGrace{3};
  static constexpr std::chrono::seconds kHookSilenceGrace{2};

  // `ownExecutable` is the resolved path of the running helper: the DHCP
  // client's event script. `echoLink` may be null when no path probe is needed.
  LinuxNetwork(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log, std::string ownExecutable,
               std::shared_ptr<DfEchoLink> echoLink, Settings settings = {});
  ~LinuxNetwork();
  LinuxNetwork(const LinuxNetwork&) = delete;
  LinuxNetwork& operator=(const LinuxNetwork&) = delete;

  const LinuxPaths& paths() const { return _paths; }
  const HostChangeRecord& record() const { return _record; }

  // Physical route and host-route pins.
  boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute() override;
  // `wanted` in the engine's order; duplicates after the first are ignored.
  boost::asio::awaitable<void> pinHostRoutes(std::vector<std::string> wanted, PhysicalRoute route);
  boost::asio::awaitable<void> pinHostRoutes(std::set<std::string> wanted, PhysicalRoute route) override;
  boost::asio::awaitable<void> unpinHostRoutes() override;
  // The start-up undo's "host route cleanup": every protocol-157 host route goes.
  boost::asio::awaitable<void> _removeLeftoverPins();
  // Throws PathProbeUnavailable when no echo could be made.
  boost::asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) override;

  // Tunnel adapter.
  std::string tunnelInterface() const override { return kTunnelInterface; }
  boost::asio::awaitable<bool> tunnelInterfaceExists() override;
  boost::asio::awaitable<void> setTunnelMac(Mac mac) override;
  boost::asio::awaitable<void> setMtu(int mtu) override;
  boost::asio::awaitable<TrafficCounters> counters() override;
  boost::asio::awaitable<void> bringUp(DhcpLease lease, Limit limit) override;
  boost::asio::awaitable<void> bringDown() override;
  boost::asio::awaitable<void> renewAfterRecovery() override;

  // DHCP client.
  boost::asio::awaitable<void> startDhcp() override;
  // None on time-out or when `cancelled` answers true.
  boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                std::function<bool()> cancelled) override;
  boost::asio::awaitable<void> stopDhcp() override;
  const std::deque<std::string>& dhcpOutput() const { return _dhcpOutput; }
  bool dhcpRunning() const { return _dhcpProcess != nullptr; }

  // ---- DNS (linux_dns.cpp) ----
  // Throws NetworkSetupException when DNS cannot be changed.
  boost::asio::awaitable<void> checkSetup() override;
  boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, Limit limit) override;
  boost::asio::awaitable<void> restoreDns() override;
  boost::asio::awaitable<void> _recoverDnsAfterCrash();
  boost::asio::awaitable<bool> _resolvedAvailable();
  bool resolvedInUse() const { return _resolvedInUse; }

  static constexpr std::chrono::seconds kResolvedProbeLimit{5};
  static constexpr std::chrono::seconds kDnsRegenerationBudget{20};
  static constexpr std::chrono::seconds kDnsRegenerationRunCap{5};
  static constexpr int kDnsRegenerationReads = 8;
  static constexpr std::chrono::milliseconds kDnsRegenerationReadPause{250};
  static constexpr std::chrono::seconds kRestoreconLimit{3};
  static constexpr const char* kPendingResolvConfSuffix = ".quillbarrow-tmp";

 private:
  boost::asio::awaitable<void> _applyThroughResolved(const std::vector<std::string>& servers, Limit limit);
  boost::asio::awaitable<void> _applyManagedFile(const std::vector<std::string>& servers);
  // Logs the failed `subcommand`, reverts the link and throws.
  boost::asio::awaitable<void> _failResolvectl(std::string subcommand, CommandResult result,
                                               std::chrono::nanoseconds revertTimeout);
  boost::asio::awaitable<CommandResult> _resolvectl(
      std::vector<std::string> args, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  boost::asio::awaitable<void> _storeOriginal(std::string bytes);
  boost::asio::awaitable<void> _storeAbsent();
  boost::asio::awaitable<void> _syncStateDir();
  boost::asio::awaitable<void> _writeConf(std::string bytes);
  boost::asio::awaitable<void> _copyOwnerAndMode(std::string path);
  boost::asio::awaitable<void> _restoreOriginal(std::string savedFile);
  boost::asio::awaitable<void> _regenerateSystemDns(std::string body);
  // A run within the regeneration budget; none when no budget is left or the
  // run outlasted its share.
  boost::asio::awaitable<std::optional<CommandResult>> _budgetedRun(std::string program,
                                                                    std::vector<std::string> args,
                                                                    rt::LoopClock::time_point deadline);
  // Whether the system tool `name` wrote a working resolv.conf of its own.
  boost::asio::awaitable<bool> _askToRegenerate(std::string name, std::string program,
                                                std::vector<std::string> args, std::string body,
                                                rt::LoopClock::time_point deadline);
  bool _linksToResolvedStub() const;
  std::string _pendingResolvConf() const { return _paths.resolvConf + kPendingResolvConfSuffix; }

 public:
  // ---- end DNS ----

  // ---- CDN lane routing (linux_lane_routes.cpp) ----
  // Answers the physical source address every lane connection must bind.
  boost::asio::awaitable<std::string> routeLaneDials(std::set<std::string> destinations,
                                                     PhysicalRoute route) override;
  boost::asio::awaitable<void> unrouteLaneDials() override;
  boost::asio::awaitable<void> _recoverLaneAfterCrash();
  // True when the rule is now as wanted; a deletion that finds the rule gone counts.
  boost::asio::awaitable<bool> _laneRule(std::string operation, std::string key);
  bool laneRecovered() const { return _laneRecovered; }
  static constexpr int kLaneTable = 28100;
  static constexpr int kLanePreference = 5100;
  // ---- end CDN lane routing ----

  // ---- start-up undo (linux_recovery.cpp) ----
  // Runs every step; only a lane recovery failure is raised, at the end.
  boost::asio::awaitable<void> recoverAfterCrash() override;
  // How a failed step is logged: an OS message and path for a file-system
  // error, otherwise only the error's type name (its text may hold addresses).
  static std::string _describe(std::exception_ptr error);
  // ---- end start-up undo ----

 private:
  boost::asio::awaitable<CommandResult> _ip(std::vector<std::string> args, Limit limit = std::nullopt);
  boost::asio::awaitable<CommandResult> _run(std::string program, std::vector<std::string> args);
  // Deletes the host-route pin of `address`; a user's route to it stays.
  boost::asio::awaitable<void> _deletePin(std::string address);
  boost::asio::awaitable<void> _saveState(bool strict = false);
  boost::asio::awaitable<void> _ensurePrivateDir();
  boost::asio::awaitable<void> _ensureStateDir();
  void _onDhcpOutput(const std::string& line);
  std::string _leaseFile() const { return _paths.privateDir + "/dhcp.env"; }

  std::shared_ptr<CommandRunner> _runner;
  LinuxPaths _paths;
  Log _log;
  Settings _settings;
  std::shared_ptr<DfEchoLink> _echoLink;
  std::shared_ptr<ManagedProcess> _dhcpProcess;
  std::string _ownExecutable;
  std::deque<std::string> _dhcpOutput;
  std::optional<rt::LoopClock::time_point> _leaseSeenAt;
  bool _hookSilenceLogged = false;
  HostChangeRecord _record;
  // ---- DNS state ----
  bool _resolvedInUse = false;
  // ---- end DNS state ----
  // ---- CDN lane routing state ----
  bool _laneRecovered = false;
  // unrouteLaneDials after a failed routing attempt, whose own error the caller
  // raises instead; a failed removal stays pending in the record.
  boost::asio::awaitable<void> _unrouteAfterFailure();
  // ---- end CDN lane routing state ----
  // Ended by the destructor; the DHCP client's output handler checks it.
  rt::LifeToken _life;
};

}  // namespace qb::helper
