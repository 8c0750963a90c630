#pragma once

// The tunnel adapter as the engine drives it: its address and MTU, the DHCP
// client that leases the address, the split routes and its byte counters.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/platform/traffic_counters.hpp"
#include "helper/platform/virtual_mac.hpp"

namespace qb::helper {

class TunnelLink {
 public:
  static constexpr const char* kTunnelInterface = "vpn_vpn";

  virtual ~TunnelLink() = default;

  // "vpn_vpn"
  virtual std::string tunnelInterface() const = 0;
  virtual boost::asio::awaitable<bool> tunnelInterfaceExists() = 0;
  virtual boost::asio::awaitable<void> setTunnelMac(Mac mac) = 0;
  virtual boost::asio::awaitable<void> startDhcp() = 0;
  // None on time-out or when `cancelled` answers true.
  virtual boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                        std::function<bool()> cancelled) = 0;
  virtual boost::asio::awaitable<void> stopDhcp() = 0;
  virtual boost::asio::awaitable<void> bringUp(DhcpLease lease, StepLimit limit) = 0;
  virtual boost::asio::awaitable<void> bringDown() = 0;
  virtual boost::asio::awaitable<void> setMtu(int mtu) = 0;
  // Never throws: an unreadable counter is 0.
  virtual boost::asio::awaitable<TrafficCounters> counters() = 0;
};

}  // namespace qb::helper
