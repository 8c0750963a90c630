#pragma once

// Reading the physical default route from `ip` output, and the host routes
// ("pins", routing protocol 157) that keep VPN servers on that route.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/physical_route.hpp"

namespace qb::helper {

// The default route with the lowest metric that names a device other than
// the tunnel adapter (the earlier line on equal metrics); no source address.
std::optional<PhysicalRoute> parseDefaultRoute(std::string_view ipRouteOutput);

// The first non-secondary "inet" address of `ip -o addr` output.
std::optional<std::string> parsePrimaryAddress(std::string_view ipAddrOutput);

// The blank-separated words of one line of `ip` output.
std::vector<std::string> splitWords(std::string_view line);

// A dotted-quad IPv4 address (as inet_pton reads one).
bool isIpv4Address(std::string_view text);

}  // namespace qb::helper
