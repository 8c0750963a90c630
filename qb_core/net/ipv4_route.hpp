#pragma once

// Whether the machine has any IPv4 address that could lead out at all.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

namespace qb {

// IPv4, not loopback, not link-local (169.254.0.0/16), not in 192.0.0.0/29.
bool isUsableIpv4(const boost::asio::ip::address& address) noexcept;

struct InterfaceAddresses {
  std::string name;
  std::vector<boost::asio::ip::address> addresses;
};

// The machine's interfaces with their IPv4 addresses, loopback and
// link-local left out; throws when the listing fails.
std::vector<InterfaceAddresses> listIpv4Interfaces();

// True at the first usable address; true as well when listing fails (a
// broken listing must not make the caller give up on the network).
boost::asio::awaitable<bool> hasIpv4Route(
    std::function<std::vector<InterfaceAddresses>()> list = listIpv4Interfaces);

}  // namespace qb
