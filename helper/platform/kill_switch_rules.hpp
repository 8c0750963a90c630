#pragma once

// What one kill-switch load lets through, as the tunnel engine builds it for a
// run that asks for the kill switch; the engine also keeps it in its stored
// kill-switch intent.

#include <optional>
#include <set>
#include <string>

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

struct KillSwitchRules {
  std::string tunnelInterface;
  // IPv4 or IPv6 address texts: the resolved addresses of the run's servers.
  std::set<std::string> allowedIps;
  std::optional<LaneAllow> lane;

  bool operator==(const KillSwitchRules&) const = default;
};

}  // namespace qb::helper
