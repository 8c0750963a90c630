#pragma once

// What one kill-switch load lets through, as the tunnel engine builds it for a
// run that asks for the kill switch; the engine also keeps it in its stored
// kill-switch intent.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qb::helper {

// The exception for a CDN lane: the edge addresses the lanes dial and their
// ports. Only the helper (user 0) may open new connections to them.
struct LaneAllow {
  std::set<std::string> ips;
  std::set<int> ports;
  // The path of the helper executable; the rule set does not use it.
  std::optional<std::string> program;

  bool operator==(const LaneAllow&) const = default;
};

// At most this many UDP ports in a door besides the acceleration range;
// further ones stay closed.
inline constexpr std::size_t kDoorUdpPortsMax = 16;
// The ports the VPN server's UDP acceleration listens on: it takes one of
// these and tells it only inside the session, and the VPN client sends to
// it from an unconnected socket, so no socket table shows it. A door that
// carries UDP lets the VPN client reach the whole range.
inline constexpr int kUdpAccelPortFirst = 40000;
inline constexpr int kUdpAccelPortLast = 44999;
inline constexpr bool isUdpAccelPort(int port) {
  return port >= kUdpAccelPortFirst && port <= kUdpAccelPortLast;
}

// What the session's VPN client sends to the allowed addresses, and so all
// that the block lets through to them: anything else there (a resolver or
// another service at a server's address) stays blocked.
struct ServerDoor {
  // Per allowed address, the TCP ports its entries dial (the proxy's port
  // for a proxied run). An address without ports gets no TCP.
  std::map<std::string, std::set<int>> tcpPorts;
  // UDP acceleration and R-UDP over UDP: UDP to the acceleration range and
  // to the ports in `udpPorts` (never 53), those configured and those
  // learnt as the session goes.
  bool udp = false;
  // The R-UDP carriers over DNS (UDP to port 53) and over ICMP (echo requests).
  bool dns = false;
  bool icmp = false;
  // The UDP ports `udp` opens besides the range, at most kDoorUdpPortsMax.
  std::set<int> udpPorts;

  bool operator==(const ServerDoor&) const = default;
};

struct KillSwitchRules {
  KillSwitchRules() = default;
  KillSwitchRules(std::string tunnel, std::set<std::string> allowed, std::optional<LaneAllow> laneAllow = {},
                  std::optional<ServerDoor> serverDoor = {})
      : tunnelInterface(std::move(tunnel)),
        allowedIps(std::move(allowed)),
        lane(std::move(laneAllow)),
        door(std::move(serverDoor)) {}

  std::string tunnelInterface;
  // IPv4 or IPv6 address texts: the resolved addresses of the run's servers.
  std::set<std::string> allowedIps;
  std::optional<LaneAllow> lane;
  // None only in an intent stored before doors were kept: its addresses take
  // anything but port 53.
  std::optional<ServerDoor> door;

  bool operator==(const KillSwitchRules&) const = default;
};

}  // namespace qb::helper
