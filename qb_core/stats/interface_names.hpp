#pragma once

// What a network interface's name says about the link behind it: a tunnel or
// loopback that is no real network, or Wi-Fi, Ethernet or cellular.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The names that are not tunnel-key names, sorted and joined by ",": a key
// of the set of real links, for a fingerprint without the address look-up.
std::string interfaceSetKey(std::span<const std::string> names);

// The host's interfaces that have an address other than a loopback or
// link-local one, by name in listing order; empty when the listing fails.
std::vector<std::string> listActiveInterfaceNames();
// The same as a step of the loop (the listing itself does not block).
boost::asio::awaitable<std::vector<std::string>> activeInterfaceNames();

}  // namespace qb
