#pragma once

// What a network interface's name says about the link behind it: a tunnel or
// loopback that is no real network, or Wi-Fi, Ethernet or cellular.

#include <span>
#include <string>
#include <string_view>

#include "qb_core/stats/network_fingerprint.hpp"

namespace qb {

// A tunnel, bridge, container or loopback name: "lo", "tun0", "ppp0", "veth1"...
// The name is trimmed; the match is at its start and ignores case.
bool isTunnelInterfaceName(std::string_view name);
// The same without "ppp", with "lo" only as "lo", "lo" and digits, or
// "loopback": names that are not a real network link.
bool isTunnelKeyInterfaceName(std::string_view name);

// wifi when any name is a Wi-Fi name, else ethernet when any is an Ethernet
// name, else cellular when any is a cellular name, else unknown. Empty and
// tunnel names are passed over.
Transport classifyTransport(std::span<const std::string> names);

}  // namespace qb
