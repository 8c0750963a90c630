/*
 * Decides whether the machine holds an IPv4 address that could lead out. The system's interface
 * list is gathered per interface name, then scanned for the first address that passes the filter.
 * The scan takes its listing function as a parameter.
 */
#include "qb_core/net/ipv4_route.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

namespace qb {

namespace asio = boost::asio;

bool isUsableIpv4(const asio::ip::address& address) noexcept {
  if (!address.is_v4()) return false;
  auto b = address.to_v4().to_bytes();
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 192 && b[1] == 0 && b[2] == 0 && b[3] < 8) return false;
  return true;
}

std::vector<InterfaceAddresses> listIpv4Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "getifaddrs");
  std::vector<InterfaceAddresses> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // getifaddrs may give an entry without an address, so the null test comes before the family is
    // read.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || (p->ifa_flags & IFF_LOOPBACK)) continue;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
    asio::ip::address_v4 a(b);
    if (a.is_loopback() || (b[0] == 169 && b[1] == 254)) continue;
    // The system gives one entry per address, so an interface with two addresses turns up twice
    // and is gathered under one name here.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == p->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), InterfaceAddresses{p->ifa_name, {}});
    it->addresses.emplace_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

asio::awaitable<bool> hasIpv4Route(std::function<std::vector<InterfaceAddresses>()> list) {
  std::vector<InterfaceAddresses> interfaces;
  try {
    interfaces = list();
  } catch (...) {
    co_return true;
  }
  for (const auto& i : interfaces)
    for (const auto& a : i.addresses)
      if (isUsableIpv4(a)) co_return true;
  co_return false;
}

}  // namespace qb
