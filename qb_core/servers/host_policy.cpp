/*
 * Decides by name or address what a connect may reach. A dial is split first: IPv4 literals go to
 * the range check, anything else to the name check, which accepts a built-in name or a name under
 * a server domain. The address checks go through parseIpv4, which yields host byte order so that
 * ranges can be compared by mask.
 */
#include "qb_core/servers/host_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb {
namespace {

// Every dial and TLS name of the built-in endpoints and the built-in servers'
// host names, lower-cased, without address literals. Built per call from the
// settings in force, so a test that swaps the settings sees its own names.
std::set<std::string> builtinNames() {
  std::set<std::string> names;
  auto add = [&](const std::string& n) {
    // Without the empty check, an unset host would make the empty name an allowed one.
    if (!n.empty() && !isIpv4Literal(n)) names.insert(lowerAscii(n));
  };
  for (const auto& e : builtinEndpoints()) {
    add(e.dial);
    add(e.tlsName);
  }
  for (const auto& s : builtinServers()) add(s.host);
  return names;
}

// A NUL inside the text ends the parse early, but the comparison with the rewritten form then
// fails on length.
std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  in_addr addr{};
  if (inet_pton(AF_INET, buf, &addr) != 1) return std::nullopt;
  // The dotted form must be the text itself: no other spelling passes.
  char back[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, back, sizeof back) || std::string_view(back) != text) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool inRange(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

const std::vector<std::string>& serverDomains() {
  static const std::vector<std::string> domains = {"quillbarrow.net", "qbrw.net"};
  return domains;
}

bool isAllowedServerName(std::string_view name) {
  const std::string lower = lowerAscii(name);
  if (isIpv4Literal(lower)) return false;
  if (builtinNames().contains(lower)) return true;
  for (const auto& domain : serverDomains()) {
    // Something must stand before the dot: for qbrw.net, "a.qbrw.net" (10 > 9) passes, while
    // ".qbrw.net", the bare domain and "xqbrw.net" do not.
    if (lower.size() > domain.size() + 1 && lower.ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool isAllowedDial(std::string_view dial) {
  if (isIpv4Literal(dial)) return isPublicUnicastIpv4(dial);
  return isAllowedServerName(dial);
}

bool isDottedIpv4(std::string_view text) { return parseIpv4(text).has_value(); }

bool isPublicUnicastIpv4(std::string_view text) {
  auto a = parseIpv4(text);
  if (!a) return false;
  // 224 and up covers multicast, the reserved block and broadcast in one test.
  const unsigned first = *a >> 24;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
  static constexpr std::array<std::pair<std::uint32_t, int>, 6> kRefused = {{
      {ip(169, 254, 0, 0), 16},
      {ip(172, 16, 0, 0), 12},
      {ip(192, 168, 0, 0), 16},
      {ip(100, 64, 0, 0), 10},
      {ip(192, 0, 0, 0), 24},
      {ip(198, 18, 0, 0), 15},
  }};
  for (const auto& [net, bits] : kRefused)
    if (inRange(*a, net, bits)) return false;
  return true;
}

}  // namespace qb
