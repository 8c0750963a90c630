#pragma once

// The routes the engine keeps outside the tunnel: host-route pins for the VPN
// servers and policy routes for the CDN lane dials, both over the physical
// default route.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>

#include "helper/platform/physical_route.hpp"

namespace qb::helper {

class HostRoutes {
 public:
  virtual ~HostRoutes() = default;

  // None when there is no physical default route.
  virtual boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute() = 0;
  virtual boost::asio::awaitable<void> pinHostRoutes(std::set<std::string> ipv4s, PhysicalRoute route) = 0;
  virtual boost::asio::awaitable<void> unpinHostRoutes() = 0;
  // Puts back those of the pins that are missing or no longer go over
  // `route` (a link that went down takes its routes with it); answers how
  // many it put back. Throws when one cannot be put back.
  virtual boost::asio::awaitable<int> restoreHostRoutes(PhysicalRoute route) = 0;
  // Answers the physical source address every lane dial must bind.
  virtual boost::asio::awaitable<std::string> routeLaneDials(std::set<std::string> ipv4s,
                                                             PhysicalRoute route) = 0;
  virtual boost::asio::awaitable<void> unrouteLaneDials() = 0;
};

}  // namespace qb::helper
