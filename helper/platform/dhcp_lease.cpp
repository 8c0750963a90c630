/*
 * Sums up a lease without its addresses; with no router it reads DhcpLease(/24, 2 DNS).
 */
#include "helper/platform/dhcp_lease.hpp"

namespace qb::helper {

std::string DhcpLease::toString() const {
  std::string s = "DhcpLease(/" + std::to_string(prefixLength);
  if (router) s += " with a router";
  return s + ", " + std::to_string(dnsServers.size()) + " DNS)";
}

}  // namespace qb::helper
