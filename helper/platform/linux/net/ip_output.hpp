#pragma once

// Reading what `ip` prints: the physical default route, an interface's
// primary address, and the words of a line.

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
// The same among the lines of `device` alone (the second word of each line
// of `ip -o addr show` over every device).
std::optional<std::string> parsePrimaryAddressOn(std::string_view ipAddrOutput, std::string_view device);

// The blank-separated words of one line of `ip` output.
std::vector<std::string> splitWords(std::string_view line);

// The lines of `text`, split at line feeds (the last may be empty).
std::vector<std::string> outputLines(std::string_view text);

// A dotted-quad IPv4 address (as inet_pton reads one).
bool isIpv4Address(std::string_view text);

}  // namespace qb::helper
