#pragma once

// The firewall that keeps traffic in the tunnel (implemented by NftKillSwitch).

#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>

#include "helper/platform/kill_switch_rules.hpp"
#include "helper/platform/kill_switch_state.hpp"

namespace qb::helper {

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  virtual boost::asio::awaitable<void> prepare() = 0;
  // By value: the coroutine reads the rules after it first suspends.
  virtual boost::asio::awaitable<void> apply(KillSwitchRules rules) = 0;
  virtual boost::asio::awaitable<KillSwitchState> state() = 0;
  virtual boost::asio::awaitable<void> remove() = 0;
  // Adds UDP ports to the door of the block in place, without loading a new
  // rule set; the door holds at most kDoorUdpPortsMax.
  virtual boost::asio::awaitable<void> openDoorUdpPorts(std::set<int> ports) = 0;
  // The UDP ports the VPN client's own sockets (user 0) have connected to
  // on these addresses; none when the system cannot tell.
  virtual std::set<int> sessionUdpPorts(const std::set<std::string>& addresses) = 0;
};

}  // namespace qb::helper
