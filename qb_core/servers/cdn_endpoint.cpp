/*
 * Turns the directory's list of CDN endpoints into checked values and writes them back as JSON,
 * either in the directory form or in the connect request form. An element is kept only if it has
 * at least one usable host and a usable path; bad hosts inside it are dropped one by one, and
 * missing ports fall back to the default. The server id and TLS name are copied into each
 * endpoint, so that it can be used apart from its server entry.
 */
#include "qb_core/servers/cdn_endpoint.hpp"

#include <algorithm>
#include <functional>

#include "qb_core/servers/port_list.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/hash.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {

namespace {

namespace bj = boost::json;

// ^\d{1,3}(\.\d{1,3}){3}$: an address-shaped name, which a CDN host must not be.
bool looksLikeDottedQuad(std::string_view s) noexcept {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

bool isPathChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case '%':
    case '?':
    case '&':
    case '=':
    case '+':
      return true;
    default:
      return false;
  }
}

// ^/[A-Za-z0-9\-._~/%?&=+]{0,255}$
bool matchesPathPattern(std::string_view path) noexcept {
  // The limit of 256 is the leading slash plus at most 255 further characters.
  if (path.empty() || path.front() != '/' || path.size() > 256) return false;
  return std::all_of(path.begin() + 1, path.end(), isPathChar);
}

// The service's own paths never carry a lane; compared case-sensitively on
// the part before the query.
bool isRefusedPath(std::string_view path) noexcept {
  // Without a '?', find gives npos and substr keeps the whole path. The query is cut off first so
  // that "/api?x=1" is refused like "/api".
  std::string_view p = path.substr(0, path.find('?'));
  if (p == "/") return true;
  for (std::string_view own :
       {std::string_view("/api"), std::string_view("/admin"), std::string_view("/vpnsvc")}) {
    if (p == own) return true;
    // The character after the prefix must be a slash, so "/api/v1" is refused but "/apiary" is
    // not.
    if (p.size() > own.size() && p.starts_with(own) && p[own.size()] == '/') return true;
  }
  return false;
}

std::vector<std::string> readHosts(const bj::value* v) {
  std::vector<std::string> hosts;
  const bj::array* list = json::readArray(v);
  if (!list) return hosts;
  for (const bj::value& item : *list) {
    if (!item.is_string()) continue;
    std::string host = lowerAscii(trimAscii(item.get_string()));
    // The colon test keeps out IPv6 addresses and "host:port" texts; ports come from their own
    // list.
    if (!matchesHostPattern(host) || looksLikeDottedQuad(host) || host.find(':') != std::string::npos)
      continue;
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
    // The limit counts accepted hosts, so bad or repeated entries do not use up places.
    if (hosts.size() == CdnEndpoint::kMaxHosts) break;
  }
  return hosts;
}

// The listed ports, or the default port when none is usable.
std::vector<int> readPorts(const bj::value* v) {
  auto ports = readLenientPorts(v, CdnEndpoint::kMaxPorts);
  if (ports.empty()) ports.push_back(CdnEndpoint::kDefaultPort);
  return ports;
}

}  // namespace

bool CdnEndpoint::isUsablePath(std::string_view path) noexcept {
  return matchesPathPattern(path) && !isRefusedPath(path);
}

std::vector<CdnEndpoint> CdnEndpoint::parseList(const bj::value* value, std::string_view serverId,
                                                std::string_view tlsName) {
  std::vector<CdnEndpoint> out;
  const bj::array* list = json::readArray(value);
  if (!list) return out;
  for (const bj::value& item : *list) {
    const bj::object* map = json::readObject(&item);
    if (!map) continue;
    auto hosts = readHosts(json::get(*map, "hosts"));
    // An endpoint without a host has nothing to present to the edge, so the whole element is
    // skipped.
    if (hosts.empty()) continue;
    auto path = json::readString(json::get(*map, "path"));
    if (!path || !isUsablePath(*path)) continue;
    CdnEndpoint e;
    e.serverId = std::string(serverId);
    e.tlsName = std::string(tlsName);
    e.hosts = std::move(hosts);
    e.ports = readPorts(json::get(*map, "ports"));
    e.path = std::move(*path);
    auto token = json::readString(json::get(*map, "token"));
    // An empty token is treated as absent, which also keeps the "token" key out of both JSON
    // forms.
    if (token && !token->empty()) e.token = std::move(*token);
    out.push_back(std::move(e));
  }
  return out;
}

bj::object CdnEndpoint::toJson() const {
  bj::object o;
  o["hosts"] = json::arrayOf(hosts);
  o["ports"] = portArray(ports);
  o["path"] = path;
  if (token) o["token"] = *token;
  return o;
}

bj::object CdnEndpoint::toRequestMap() const {
  bj::object o;
  o["serverId"] = serverId;
  o["tlsName"] = tlsName;
  o["hosts"] = json::arrayOf(hosts);
  o["ports"] = portArray(ports);
  o["path"] = path;
  if (token) o["token"] = *token;
  return o;
}

// Ports take no part in the hash, although equality compares them. Equal endpoints still hash
// alike, as a hash container needs; two that differ only in ports collide and are told apart by
// ==. A field added here must also be one that == compares.
std::size_t CdnEndpoint::hash() const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(serverId);
  seed = hashMix(seed, h(tlsName));
  seed = hashMix(seed, h(path));
  seed = hashMix(seed, token ? h(*token) : 0);
  // Host names hold no ",", so hashing them one by one matches hashing them
  // joined, without building the joined text.
  for (const auto& host : hosts) seed = hashMix(seed, h(host));
  return seed;
}

bj::object CdnRoute::toRequestMap() const {
  bj::object o;
  o["serverId"] = serverId;
  o["host"] = host;
  // The edge key is left out, not written as null, when no edge address is known.
  if (edge) o["edge"] = *edge;
  o["port"] = port;
  return o;
}

}  // namespace qb
