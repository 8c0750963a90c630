#pragma once

// The tunnel adapter's configuration: its leased address, the two split
// default routes that send all IPv4 traffic into the tunnel, and the IPv6
// guard (unreachable routes) that keeps IPv6 from going around it.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/platform/traffic_counters.hpp"
#include "helper/platform/virtual_mac.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// The split routes, in the order they are made.
inline const std::vector<std::string>& splitRoutePrefixes() {
  static const std::vector<std::string> prefixes{"0.0.0.0/1", "128.0.0.0/1"};
  return prefixes;
}
inline const std::vector<std::string>& ipv6GuardPrefixes() {
  static const std::vector<std::string> prefixes{"::/1", "8000::/1"};
  return prefixes;
}

// True when the machine has IPv4 but no IPv6 (no ipv6 folder under
// `procSysNet`, or IPv6 disabled on all interfaces). False when unsure.
bool noIpv6(const std::string& procSysNet);

// The adapter "vpn_vpn" itself: its MAC, MTU and counters, and the address,
// split routes and IPv6 guard of a lease.
class TunnelAdapter {
 public:
  TunnelAdapter(CommandRunner& runner, const LinuxPaths& paths, Log log);
  TunnelAdapter(const TunnelAdapter&) = delete;
  TunnelAdapter& operator=(const TunnelAdapter&) = delete;

  boost::asio::awaitable<bool> exists();
  boost::asio::awaitable<void> setMac(Mac mac);
  boost::asio::awaitable<void> setMtu(int mtu);
  boost::asio::awaitable<TrafficCounters> counters();
  // Only checked lease values reach `ip`. Throws NetworkStepFailed when the
  // IPv6 guard cannot be put in place on a host with IPv6.
  boost::asio::awaitable<void> bringUp(DhcpLease lease, StepLimit limit);
  boost::asio::awaitable<void> bringDown();

 private:
  CommandRunner& _runner;
  const LinuxPaths& _paths;
  Log _log;
};

}  // namespace qb::helper
