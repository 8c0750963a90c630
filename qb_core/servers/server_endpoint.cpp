/*
 * Supplies the built-in endpoints, the tests that tell address literals and SoftEther cloud hosts
 * from other names, and helpers over endpoint lists. The built-in list is made afresh from the
 * build settings on each call, so kServerIps, the short endpointsOf and withKnownIps follow the
 * settings in force. withKnownIps adds built-in addresses to a list that names a server but gives
 * no address for it. The list helpers leave their input unchanged and keep its order.
 */
#include "qb_core/servers/server_endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <set>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/hash.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {

// The table must list the names in enumerator order, since both directions go through the index.
std::string_view name(EndpointKind kind) noexcept {
  return kEndpointKindNames[static_cast<std::size_t>(kind)];
}

std::string toString(EndpointKind kind) { return "EndpointKind." + std::string(name(kind)); }

std::optional<EndpointKind> parseEndpointKind(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kEndpointKindNames); ++i)
    if (kEndpointKindNames[i] == text) return static_cast<EndpointKind>(i);
  return std::nullopt;
}

boost::json::object ServerEndpoint::toMap(int port) const {
  boost::json::object o;
  o["serverId"] = serverId;
  o["dial"] = dial;
  o["tlsName"] = tlsName;
  o["port"] = port;
  o["kind"] = name(kind);
  return o;
}

std::string ServerEndpoint::toString() const {
  return "ServerEndpoint(" + serverId + ", " + std::string(name(kind)) + ")";
}

std::size_t ServerEndpoint::hash() const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(serverId);
  seed = hashMix(seed, h(dial));
  seed = hashMix(seed, h(tlsName));
  seed = hashMix(seed, static_cast<std::size_t>(kind));
  return seed;
}

std::vector<ServerEndpoint> builtinEndpoints() {
  // Nothing is filtered: a setting left empty gives an entry with an empty dial or TLS name, which
  // users of the list have to skip.
  const BuildSettings& s = buildSettings();
  return {
      {"buc-1", s.server1Ip, s.server1Host, EndpointKind::directIp},
      {"buc-1", s.server1Host, s.server1Host, EndpointKind::directName},
      {"buc-1", s.server1AltHost, s.server1AltHost, EndpointKind::directName},
      {"buc-2", s.server2Ip, s.server2Host, EndpointKind::directIp},
      {"buc-2", s.server2Host, s.server2Host, EndpointKind::directName},
      {"buc-2", s.server2AltHost, s.server2AltHost, EndpointKind::directName},
      {"buc-2", s.server2ExtraHost, s.server2ExtraHost, EndpointKind::directName},
      {"buc-2", s.server2ExtraAltHost, s.server2ExtraAltHost, EndpointKind::directName},
  };
}

std::map<std::string, std::string> kServerIps() {
  std::map<std::string, std::string> ips;
  for (const auto& e : builtinEndpoints())
    if (e.kind == EndpointKind::directIp) ips.emplace(e.serverId, e.dial);
  return ips;
}

bool isIpv4Literal(std::string_view text) noexcept {
  // inet_pton takes exactly four dotted decimal parts; it needs a terminated
  // copy, would stop at a NUL, and no address is longer than 15 characters.
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  char buf[16];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  in_addr addr{};
  return inet_pton(AF_INET, buf, &addr) == 1;
}

bool isIpv6Literal(std::string_view text) noexcept {
  // inet_pton would stop at a NUL and read only the text before it.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  // 45 characters is the longest form: six groups with their colons (6 x 5 = 30) and a dotted IPv4
  // tail of 15. One more byte holds the terminator.
  char buf[46];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  in6_addr addr{};
  return inet_pton(AF_INET6, buf, &addr) == 1;
}

bool isSoftEtherCloudHost(std::string_view text) {
  // Trailing dots are dropped below, so "a.example.net." matches a domain example.net;
  // "myexample.net" does not, as no dot precedes the suffix. Domains are compared as set, so only
  // lower-case ones can match.
  std::string host = lowerAscii(trimAscii(text));
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (const auto& domain : buildSettings().softEtherCloudDomains) {
    // An empty domain would equal an empty host.
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::vector<ServerEndpoint> endpointsOf(std::string_view serverId,
                                        const std::vector<ServerEndpoint>& endpoints) {
  std::vector<ServerEndpoint> out;
  for (const auto& e : endpoints)
    if (e.serverId == serverId) out.push_back(e);
  return out;
}

std::vector<ServerEndpoint> endpointsOf(std::string_view serverId) {
  return endpointsOf(serverId, builtinEndpoints());
}

std::vector<ServerEndpoint> withKnownIps(const std::vector<ServerEndpoint>& endpoints) {
  std::set<std::string> haveAddress;
  std::set<std::string> dials;
  // This pass must cover the whole list first: an address or dial that comes later has to count
  // when an earlier entry is looked at.
  for (const auto& e : endpoints) {
    if (e.kind == EndpointKind::directIp) haveAddress.insert(e.serverId);
    dials.insert(lowerAscii(e.dial));
  }

  const std::vector<ServerEndpoint> builtins = builtinEndpoints();
  std::set<std::string> considered;
  std::vector<ServerEndpoint> out;
  for (const auto& e : endpoints) {
    // The insert into considered stands last, so a relay does not use up its server's turn. For a
    // relay and then a name of buc-1, a matching address lands between the two.
    if (e.kind != EndpointKind::relay && !haveAddress.contains(e.serverId) &&
        considered.insert(e.serverId).second) {
      std::set<std::string> tlsNames;
      for (const auto& other : endpoints)
        if (other.serverId == e.serverId && other.kind != EndpointKind::relay)
          tlsNames.insert(lowerAscii(other.tlsName));
      for (const auto& b : builtins) {
        if (b.serverId != e.serverId || b.kind != EndpointKind::directIp || !isIpv4Literal(b.dial)) continue;
        // The address is added only if a non-relay endpoint of that server in the list carries its
        // TLS name.
        if (b.tlsName.empty() || isIpv4Literal(b.tlsName) || !tlsNames.contains(lowerAscii(b.tlsName)))
          continue;
        // Skips an address that an entry of any server already dials.
        if (!dials.insert(lowerAscii(b.dial)).second) continue;
        out.push_back({e.serverId, b.dial, b.tlsName, EndpointKind::directIp});
      }
    }
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> serverIdsOf(const std::vector<ServerEndpoint>& endpoints) {
  // A vector with a linear search keeps the order of first appearance, which a set would lose.
  std::vector<std::string> ids;
  for (const auto& e : endpoints)
    if (std::find(ids.begin(), ids.end(), e.serverId) == ids.end()) ids.push_back(e.serverId);
  return ids;
}

}  // namespace qb
