#pragma once

// The tunnel adapter's configuration: its leased address, the two split
// default routes that send all IPv4 traffic into the tunnel, and the IPv6
// guard (unreachable routes) that keeps IPv6 from going around it.

#include <string>
#include <vector>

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

}  // namespace qb::helper
