#pragma once

// The host network for a VPN session, as the engine sees it: host-route pins
// and lane routes that keep the servers on the physical network, the tunnel
// adapter with its DHCP lease, DNS, path probes and the start-up undo. Each
// is a component that owns its files and state; every change is kept in one
// host change record, and every undo may be repeated.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/dns_config.hpp"
#include "helper/platform/host_routes.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/dhcp_client.hpp"
#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/host_dns.hpp"
#include "helper/platform/linux/net/host_route_pins.hpp"
#include "helper/platform/linux/net/lane_routes.hpp"
#include "helper/platform/linux/net/route_change_watch.hpp"
#include "helper/platform/linux/net/startup_undo.hpp"
#include "helper/platform/linux/net/tunnel_adapter.hpp"
#include "helper/platform/linux/net/tunnel_route_hold.hpp"
#include "helper/platform/network_recovery.hpp"
#include "helper/platform/path_probe.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/mtu/df_echo_link.hpp"

namespace qb::helper {

namespace testing {
class LinuxNetworkTestView;
}

struct LinuxNetworkSettings {
  using ProgramLookup = FindProgram;
  std::chrono::nanoseconds leasePollInterval = std::chrono::milliseconds(250);
  // findExecutable when empty.
  ProgramLookup programLookup;
  // The physical route, and the pins a restore checks, are read with `ip`
  // again only after the kernel announced a change of links, addresses or
  // routes (the helper's own setting; tests that script `ip` keep every read).
  bool routeReadsOnChange = false;
  // How the saves of the host's state set modes and flush to disk (tests
  // make them fail).
  DiskCalls diskCalls = {};
};

class LinuxNetwork : public HostRoutes,
                     public TunnelLink,
                     public DnsConfig,
                     public PathProbe,
                     public NetworkRecovery {
 public:
  using Settings = LinuxNetworkSettings;
  using ProgramLookup = LinuxNetworkSettings::ProgramLookup;

  // `ownExecutable` is the resolved path of the running helper: the DHCP
  // client's event script. `echoLink` may be null when no path probe is needed.
  LinuxNetwork(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log, std::string ownExecutable,
               std::shared_ptr<DfEchoLink> echoLink, Settings settings = {});
  LinuxNetwork(const LinuxNetwork&) = delete;
  LinuxNetwork& operator=(const LinuxNetwork&) = delete;

  // HostRoutes
  boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute() override;
  boost::asio::awaitable<void> pinHostRoutes(std::set<std::string> wanted, PhysicalRoute route) override;
  boost::asio::awaitable<void> unpinHostRoutes() override;
  boost::asio::awaitable<int> restoreHostRoutes(PhysicalRoute route) override;
  boost::asio::awaitable<std::string> routeLaneDials(std::set<std::string> destinations,
                                                     PhysicalRoute route) override;
  boost::asio::awaitable<void> unrouteLaneDials() override;

  // TunnelLink
  std::string tunnelInterface() const override { return kTunnelInterface; }
  boost::asio::awaitable<bool> tunnelInterfaceExists() override;
  boost::asio::awaitable<void> setTunnelMac(Mac mac) override;
  boost::asio::awaitable<void> startDhcp() override;
  boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                std::function<bool()> cancelled) override;
  boost::asio::awaitable<void> stopDhcp() override;
  boost::asio::awaitable<void> bringUp(DhcpLease lease, StepLimit limit) override;
  boost::asio::awaitable<void> bringDown() override;
  boost::asio::awaitable<void> setMtu(int mtu) override;
  boost::asio::awaitable<TrafficCounters> counters() override;

  // DnsConfig
  boost::asio::awaitable<void> checkSetup() override;
  boost::asio::awaitable<void> planDns() override;
  boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, StepLimit limit) override;
  boost::asio::awaitable<void> restoreDns() override;
  boost::asio::awaitable<void> holdDns() override;
  boost::asio::awaitable<void> releaseDnsHold() override;

  // PathProbe: throws PathProbeUnavailable when no echo could be made.
  boost::asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) override;

  // NetworkRecovery
  boost::asio::awaitable<void> recoverAfterCrash() override;
  boost::asio::awaitable<void> renewAfterRecovery() override;

 private:
  friend class testing::LinuxNetworkTestView;

  static Settings _withDefaults(Settings settings);

  std::shared_ptr<CommandRunner> _runner;
  LinuxPaths _paths;
  Settings _settings;
  std::shared_ptr<DfEchoLink> _echoLink;
  HostChangeStore _store;
  HostRoutePins _pins;
  LaneRoutes _lanes;
  HostDns _dns;
  TunnelAdapter _adapter;
  DhcpClient _dhcp;
  StartupUndo _undo;
  TunnelRouteHold _hold;
  // The physical route of the current pins.
  std::optional<PhysicalRoute> _pinRoute;
  std::shared_ptr<RouteChangeWatch> _routeWatch;
  bool _routeWatchTried = false;
  std::optional<PhysicalRoute> _lastRoute;
  // The pins' own watch (each reader takes its changes apart) and the route
  // of the last restore that found every pin in place: until the kernel
  // announces a change, a restore over that route has nothing to put back.
  std::shared_ptr<RouteChangeWatch> _pinWatch;
  bool _pinWatchTried = false;
  std::optional<PhysicalRoute> _pinsCheckedOver;
};

}  // namespace qb::helper
