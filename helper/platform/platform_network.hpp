#pragma once

// Everything the tunnel engine changes on the host network, behind one
// interface (implemented by LinuxNetwork).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/path_probe_result.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/platform/traffic_counters.hpp"
#include "helper/platform/virtual_mac.hpp"

namespace qb::helper {

class PlatformNetwork {
 public:
  using Limit = std::optional<std::chrono::nanoseconds>;

  virtual ~PlatformNetwork() = default;

  // Throws NetworkSetupException for a set-up the user must fix.
  virtual boost::asio::awaitable<void> checkSetup() = 0;
  virtual boost::asio::awaitable<void> recoverAfterCrash() = 0;
  virtual boost::asio::awaitable<void> renewAfterRecovery() = 0;

  virtual boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute() = 0;
  virtual boost::asio::awaitable<void> pinHostRoutes(std::set<std::string> ipv4s, PhysicalRoute route) = 0;
  virtual boost::asio::awaitable<void> unpinHostRoutes() = 0;
  // Answers the physical source address every lane dial must bind.
  virtual boost::asio::awaitable<std::string> routeLaneDials(std::set<std::string> ipv4s, PhysicalRoute route) = 0;
  virtual boost::asio::awaitable<void> unrouteLaneDials() = 0;

  // "vpn_vpn"
  virtual std::string tunnelInterface() const = 0;
  virtual boost::asio::awaitable<bool> tunnelInterfaceExists() = 0;
  virtual boost::asio::awaitable<void> setTunnelMac(Mac mac) = 0;
  virtual boost::asio::awaitable<void> startDhcp() = 0;
  virtual boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                        std::function<bool()> cancelled) = 0;
  virtual boost::asio::awaitable<void> stopDhcp() = 0;
  virtual boost::asio::awaitable<void> bringUp(DhcpLease lease, Limit limit) = 0;
  virtual boost::asio::awaitable<void> bringDown() = 0;
  virtual boost::asio::awaitable<void> setMtu(int mtu) = 0;
  virtual boost::asio::awaitable<TrafficCounters> counters() = 0;

  virtual boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, Limit limit) = 0;
  virtual boost::asio::awaitable<void> restoreDns() = 0;

  // One don't-fragment echo of `payloadSize` bytes to `target` outside the tunnel.
  virtual boost::asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) = 0;
};

}  // namespace qb::helper
