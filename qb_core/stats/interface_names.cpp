/*
 * Sorts interface names into tunnels, Wi-Fi, Ethernet and cellular by their prefixes, and lists
 * the host's interfaces that carry a usable address. The classifiers work on trimmed, lower-case
 * text, which the public functions prepare before calling the private prefix tests. There are two
 * tunnel tests of different strictness: the transport classification uses the broad one and the
 * set key the narrow one. No state is kept between calls.
 */
#include "qb_core/stats/interface_names.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWithAny(std::string_view lower, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (lower.starts_with(prefix)) return true;
  return false;
}

// "ap" and one digit.
bool isAccessPointName(std::string_view lower) {
  // "ap1" matches and so does "ap1x", since only the third character is checked; "apple" does not.
  return lower.size() >= 3 && lower.starts_with("ap") && isDigit(lower[2]);
}

bool isVirtualName(std::string_view lower) {
  return startsWithAny(lower, {"tun", "utun", "tap", "ipsec", "vpn", "wg", "awdl", "llw", "bridge", "docker",
                               "veth", "virbr", "anpi", "gif", "stf"}) ||
         isAccessPointName(lower);
}

bool isWifi(std::string_view lower) {
  // "en0" is matched whole, so "en1" is left for the "en" prefix of isEthernet.
  return lower == "en0" || startsWithAny(lower, {"wlan", "wl", "wifi", "wi-fi", "wireless"});
}

bool isCellular(std::string_view lower) {
  return startsWithAny(lower, {"pdp_ip", "rmnet", "ccmni", "wwan", "ww", "rev_rmnet", "v4-rmnet", "seth",
                               "usb_rmnet", "mobile", "cellular"});
}

bool isEthernet(std::string_view lower) {
  return startsWithAny(lower,
                       {"eth", "en", "em", "enp", "eno", "ens", "enx", "ethernet", "local area connection"});
}

}  // namespace

bool isTunnelInterfaceName(std::string_view name) {
  std::string lower = lowerAscii(trimWhitespace(name));
  return isVirtualName(lower) || startsWithAny(lower, {"lo", "ppp"});
}

bool isTunnelKeyInterfaceName(std::string_view name) {
  std::string lower = lowerAscii(trimWhitespace(name));
  if (lower.starts_with("loopback")) return true;
  if (lower.starts_with("lo")) {
    // With nothing after "lo" the loop does not run and the name counts as loopback. "lo0" counts
    // too, while "local area connection" fails the digit test and goes on to the virtual prefixes.
    std::string_view rest = std::string_view(lower).substr(2);
    bool digitsOnly = true;
    for (char c : rest) digitsOnly = digitsOnly && isDigit(c);
    if (digitsOnly) return true;
  }
  return isVirtualName(lower);
}

Transport classifyTransport(std::span<const std::string> names) {
  bool wifi = false, ethernet = false, cellular = false;
  for (const auto& raw : names) {
    std::string_view name = trimWhitespace(raw);
    if (name.empty() || isTunnelInterfaceName(name)) continue;
    std::string lower = lowerAscii(name);
    // The order matters: "en0" also has the Ethernet prefix "en", so the Wi-Fi test must come
    // first. A name sets at most one flag.
    if (isWifi(lower))
      wifi = true;
    else if (isCellular(lower))
      cellular = true;
    else if (isEthernet(lower))
      ethernet = true;
  }
  // The list order plays no part: "eth0" with "wlan0" gives wifi either way round.
  if (wifi) return Transport::wifi;
  if (ethernet) return Transport::ethernet;
  if (cellular) return Transport::cellular;
  return Transport::unknown;
}

std::string interfaceSetKey(std::span<const std::string> names) {
  std::vector<std::string> kept;
  for (const auto& n : names)
    if (!isTunnelKeyInterfaceName(n)) kept.push_back(n);
  // Sorting makes the key independent of the listing order: "wlan0", "tun0", "eth0" give
  // "eth0,wlan0". Names go in exactly as passed, so a change of case gives another key, and
  // duplicates stay.
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const auto& n : kept) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

namespace {

// A usable address: IPv4 or IPv6, neither loopback nor link-local.
bool isRoutableAddress(const sockaddr* a) {
  if (!a) return false;
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    const std::uint32_t host = ntohl(v4->sin_addr.s_addr);
    return (host >> 24) != 127 && (host >> 16) != 0xA9FE;  // 127/8, 169.254/16
  }
  if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    const in6_addr& x = v6->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&x) || IN6_IS_ADDR_LINKLOCAL(&x)) return false;
    return !IN6_IS_ADDR_UNSPECIFIED(&x);
  }
  return false;
}

}  // namespace

std::vector<std::string> listActiveInterfaceNames() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free, so returning early leaks nothing.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may come without an address, for which isRoutableAddress answers false.
    if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK) || !isRoutableAddress(i->ifa_addr)) continue;
    std::string name(i->ifa_name);
    // getifaddrs gives one entry per address, so an interface with both IPv4 and IPv6 appears more
    // than once. The first entry sets its place in the result.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  ::freeifaddrs(list);
  return out;
}

boost::asio::awaitable<std::vector<std::string>> activeInterfaceNames() {
  co_return listActiveInterfaceNames();
}

}  // namespace qb
