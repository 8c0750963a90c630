#pragma once

// The kernel's tables of UDP sockets ("/proc/net/udp" and "/proc/net/udp6"),
// read for the ports the VPN client's own sockets (user 0) have connected
// to on a server's address: the UDP ports its session uses there.

#include <set>
#include <string>
#include <string_view>

namespace qb::helper {

// An address as the kernel writes it in those tables: 8 hex digits for
// IPv4, 32 for IPv6, each 32-bit word in the host's byte order; empty for
// a text that is no address.
std::string procNetAddress(const std::string& address);

// The remote ports of the user-0 sockets in one table's text whose remote
// address is one of `addresses` (in the kernel's form, procNetAddress).
// Lines without the kernel's shape are skipped; nothing throws.
std::set<int> udpPeerPorts(std::string_view text, const std::set<std::string>& addresses);

// Both tables read under `procNet` ("/proc/net"), for the address texts
// given; a table that cannot be read adds nothing.
std::set<int> readUdpPeerPorts(const std::string& procNet, const std::set<std::string>& addresses);

}  // namespace qb::helper
