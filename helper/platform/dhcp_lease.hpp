#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb::helper {

// What the DHCP client got for the tunnel adapter.
struct DhcpLease {
  std::string address;  // dotted IPv4
  int prefixLength = 0;
  std::optional<std::string> router;
  std::vector<std::string> dnsServers;  // in the lease's order

  bool operator==(const DhcpLease&) const = default;

  // Names no address: "DhcpLease(/24 with a router, 2 DNS)"
  std::string toString() const;
};

}  // namespace qb::helper
