/*
 * Reads the parameters of a connect request from untyped JSON into a ConnectRequest, applying size
 * limits and the host policy on the way. Fields are read in one of two manners: strict ones raise
 * a "bad_request" IpcError, while hints and list entries that do not read are dropped. The proxy
 * is read first, because it rules out a CDN lane and, like the lane, affects how the tuning is
 * parsed. The plan comes before the second chance to read a lane, since its stages decide whether
 * one is needed. No state is kept between calls.
 */
#include "helper/ipc/server/connect_codec.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "helper/client/ipc_error.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/wire.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;

// Text limits are counted in UTF-16 units where requireText and optionalText apply them, while
// hostText counts bytes.
constexpr std::size_t kTextLimit = 256;
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kHubLimit = 64;
constexpr std::size_t kUserLimit = 128;
constexpr std::size_t kMaxDns = 4;
constexpr std::size_t kMaxEndpoints = 32;
constexpr std::size_t kMaxCdnEndpoints = 8;
constexpr std::size_t kMaxEdgeIps = 10;
constexpr std::size_t kMaxRudpPorts = 8;
constexpr int kCdnMaxConnections = 4;

// Marked noreturn because callers go on to dereference the value they have just tested, with no
// branch of their own.
[[noreturn]] void badRequest(const std::string& message) { throw IpcError("bad_request", message); }

bool isHostText(std::string_view s) { return matchesHostPattern(s); }

// A required text: present, text, not empty, within the limit, plain.
std::string requireText(const bj::object& m, std::string_view key, std::size_t limit = kTextLimit) {
  const std::string k(key);
  auto s = json::readString(json::get(m, key));
  if (!s) badRequest(k + " must be a string");
  if (s->empty()) badRequest(k + " must not be empty");
  if (json::utf16Length(*s) > limit) badRequest(k + " is too long");
  if (hasControlCharacter(*s)) badRequest(k + " contains control characters");
  return *s;
}

// An optional text: none when absent, null or empty.
std::optional<std::string> optionalText(const bj::object& m, std::string_view key) {
  const bj::value* v = json::get(m, key);
  if (!v || v->is_null()) return std::nullopt;
  auto s = json::readString(v);
  if (!s || json::utf16Length(*s) > kTextLimit || hasControlCharacter(*s))
    badRequest(std::string(key) + " is invalid");
  if (s->empty()) return std::nullopt;
  return s;
}

// A JSON null counts as absent, so a client may send null for an option it does not set.
bool present(const bj::object& m, std::string_view key) {
  const bj::value* v = json::get(m, key);
  return v && !v->is_null();
}

// Gives none for 0, 65536, or a value that is not an integer; the range makes the narrowing to int
// lossless.
std::optional<int> port(const bj::value* v) {
  auto p = json::readInt(v, 1, 65535);
  if (!p) return std::nullopt;
  return static_cast<int>(*p);
}

bool isIpAddress(std::string_view text) {
  // inet_pton stops at a NUL byte, so "1.1.1.1\0..." would pass with its tail.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes below fit
  // either family, and only the verdict is used.
  std::string buf(text);
  unsigned char out[16];
  return inet_pton(AF_INET, buf.c_str(), out) == 1 || inet_pton(AF_INET6, buf.c_str(), out) == 1;
}

// Text of at most 253 characters in host syntax, or none.
std::optional<std::string> hostText(const bj::value* v) {
  auto s = json::readString(v);
  if (!s || s->size() > kHostLimit || !isHostText(*s)) return std::nullopt;
  return s;
}

std::optional<std::string> idText(const bj::value* v) {
  auto s = json::readString(v);
  if (!s || !autowire::isId(*s)) return std::nullopt;
  return s;
}

// Reads one server from three keys, whose names also go into the error texts. Host and port are
// required. The returned server carries the id and label of a built-in server if the host matches
// one, and the host text for both if not.
VpnServer readServer(const bj::object& m, const std::string& hostKey, const std::string& portKey,
                     const std::string& tlsKey, const HostPolicy& policy) {
  std::string host = requireText(m, hostKey, kHostLimit);
  if (!isHostText(host)) badRequest(hostKey + " is not a valid host name");
  if (!policy.dial(host)) badRequest(hostKey + " is not a Quillbarrow server");
  auto p = port(json::get(m, portKey));
  if (!p) badRequest(portKey + " must be a port number");
  // A TLS name of the wrong shape is only a hint gone wrong: ignored.
  std::optional<std::string> tlsName = hostText(json::get(m, tlsKey));
  // A well-formed name that the policy turns down is an error, unlike a malformed one, which was
  // dropped above.
  if (tlsName && !policy.name(*tlsName)) badRequest(tlsKey + " is not allowed");
  // This comes after the drop, so a literal address with a malformed TLS name is refused here as
  // if the name were absent.
  if (isIpv4Literal(host) && !tlsName) badRequest(tlsKey + " is required for " + hostKey);

  VpnServer server;
  // Defaults for a host that is not built in. A match replaces only id and label; port and TLS
  // name still come from the request.
  server.id = host;
  server.label = host;
  for (const auto& builtin : builtinServers()) {
    if (builtin.host == host) {
      server.id = builtin.id;
      server.label = builtin.label;
      break;
    }
  }
  server.host = host;
  server.port = *p;
  server.tlsName = tlsName;
  return server;
}

// One CDN stage anywhere in the plan is enough, wherever it stands in the order.
bool planUsesCdn(const AutoPlanV1& plan) {
  return std::any_of(plan.stages.begin(), plan.stages.end(),
                     [](const AutoStageV1& s) { return s.lane == AutoLane::cdnWss; });
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Filters the endpoint list entry by entry: a bad entry is skipped and the rest still count. The
// result is none, never an empty list, so callers have a single form of "no endpoints" to handle.
std::optional<std::vector<Candidate>> parseEndpoints(const bj::value* value, const HostPolicy& policy) {
  const bj::array* list = json::readArray(value);
  if (!list) return std::nullopt;
  std::vector<Candidate> out;
  for (const bj::value& item : *list) {
    // The cap counts kept entries, so skipped ones use up no room: of 40 entries whose first 10
    // are bad, 30 are kept.
    if (out.size() >= kMaxEndpoints) break;
    const bj::object* m = json::readObject(&item);
    if (!m) continue;
    auto serverId = idText(json::get(*m, "serverId"));
    if (!serverId) continue;
    auto dial = hostText(json::get(*m, "dial"));
    auto tlsName = hostText(json::get(*m, "tlsName"));
    if (!dial || !tlsName) continue;
    // The dialled host and the TLS name are tested separately and both must pass. Lifting the
    // policy skips this test but none of those below.
    if (!policy.allowAnyHost() && (!isAllowedDial(*dial) || !isAllowedServerName(*tlsName))) continue;
    auto p = port(json::get(*m, "port"));
    if (!p) continue;
    auto kindName = json::readString(json::get(*m, "kind"));
    auto kind = kindName ? parseEndpointKind(*kindName) : std::nullopt;
    // An unknown kind drops the entry instead of falling back to a default kind.
    if (!kind) continue;
    // The SoftEther clouds and relays are never a path of this service, and
    // no switch makes them one.
    if (isSoftEtherCloudHost(*dial) || isSoftEtherCloudHost(*tlsName)) continue;
    if (*kind == EndpointKind::relay) continue;
    // An entry that claims to be a direct address must dial an IPv4 literal; a host name there
    // would need a lookup first.
    if (*kind == EndpointKind::directIp && !isIpv4Literal(*dial)) continue;
    out.push_back(Candidate{ServerEndpoint{*serverId, *dial, *tlsName, *kind}, *p, 0});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Builds the lane in three parts: endpoints, edge addresses and a route. Without at least one
// endpoint there is no lane, and the other two are not even read. They are optional, so bad values
// there leave the lane standing.
std::optional<CdnLane> parseCdnLane(const bj::object& params, const HostPolicy& policy) {
  const bj::array* list = json::readArray(json::get(params, "cdnEndpoints"));
  if (!list) return std::nullopt;
  CdnLane lane;
  for (const bj::value& item : *list) {
    const bj::object* m = json::readObject(&item);
    if (!m) continue;
    auto serverId = idText(json::get(*m, "serverId"));
    auto tlsName = hostText(json::get(*m, "tlsName"));
    if (!serverId || !tlsName) continue;
    if (!policy.allowAnyHost() && !isAllowedServerName(*tlsName)) continue;
    // Host names are filtered here because parseList is not given the policy.
    bj::array kept;
    if (const bj::array* hosts = json::readArray(json::get(*m, "hosts"))) {
      for (const bj::value& h : *hosts) {
        if (!h.is_string()) continue;
        std::string_view text(h.get_string());
        // The trimmed text is what gets tested, but the value is kept as it was sent.
        if (policy.allowAnyHost() || isAllowedServerName(trimAscii(text))) kept.emplace_back(h);
      }
    }
    bj::object entry = *m;
    // Overwrites the list in a copy of the entry, so parseList sees only the names that passed. A
    // missing or malformed list becomes an empty one.
    entry["hosts"] = std::move(kept);
    // parseList takes a list and one pair of server id and TLS name, so each entry goes in alone,
    // wrapped in an array, with its own pair.
    bj::value one = bj::array{bj::value(std::move(entry))};
    for (auto& e : CdnEndpoint::parseList(&one, *serverId, *tlsName))
      lane.cdnEndpoints.push_back(std::move(e));
    // Tested after the entry's endpoints are added, so an entry is taken whole or not at all.
    if (lane.cdnEndpoints.size() >= kMaxCdnEndpoints) break;
  }
  if (lane.cdnEndpoints.empty()) return std::nullopt;

  if (const bj::array* ips = json::readArray(json::get(params, "cdnEdgeIps"))) {
    for (const bj::value& v : *ips) {
      // Counts kept addresses only; invalid, disallowed and repeated ones do not use up the limit.
      if (lane.cdnEdgeIps.size() >= kMaxEdgeIps) break;
      if (!v.is_string()) continue;
      std::string ip(v.get_string());
      if (!isIpv4Literal(ip)) continue;
      // Keeps a request from pointing the lane at private or other non-public addresses unless the
      // policy allows any host.
      if (!policy.allowAnyHost() && !isPublicUnicastIpv4(ip)) continue;
      if (std::find(lane.cdnEdgeIps.begin(), lane.cdnEdgeIps.end(), ip) != lane.cdnEdgeIps.end()) continue;
      lane.cdnEdgeIps.push_back(std::move(ip));
    }
  }

  if (const bj::object* r = json::readObject(json::get(params, "cdnRoute"))) {
    auto serverId = idText(json::get(*r, "serverId"));
    auto host = hostText(json::get(*r, "host"));
    auto p = port(json::get(*r, "port"));
    // All four must hold or the route is left out; the lane itself stays usable without it.
    if (serverId && host && policy.name(*host) && p) {
      CdnRoute route{*serverId, *host, std::nullopt, *p};
      auto edge = json::readString(json::get(*r, "edge"));
      // A bad edge costs only the edge: the route is still set, with that field empty.
      if (edge && isIpv4Literal(*edge) && policy.publicIp(*edge)) route.edge = *edge;
      lane.cdnRoute = std::move(route);
    }
  }
  return lane;
}

namespace {

// The proxy is the user's own machine on the way out; the host policy is
// about where the tunnel ends, not about it.
std::optional<ProxyConfig> requestProxy(const bj::object& params) {
  // This key alone decides whether there is a proxy. Without it the port, user and password are
  // ignored, even if malformed; with it, a bad one refuses the request.
  if (!present(params, "proxyHost")) return std::nullopt;
  std::string host = requireText(params, "proxyHost", kHostLimit);
  if (!isHostText(host)) badRequest("proxyHost is not a valid host name");
  auto p = port(json::get(params, "proxyPort"));
  if (!p) badRequest("proxyPort must be a port number");
  auto user = optionalText(params, "proxyUser");
  auto pass = optionalText(params, "proxyPass");
  return ProxyConfig(host, *p, user, pass);
}

// Strict, unlike the endpoint list: one invalid address refuses the whole request, so a user's
// chosen resolvers are never silently cut down to a few.
std::optional<std::vector<std::string>> requestDnsOverride(const bj::object& params) {
  if (!present(params, "dnsOverride")) return std::nullopt;
  const bj::array* list = json::readArray(json::get(params, "dnsOverride"));
  if (!list || list->size() > kMaxDns) badRequest("dnsOverride is invalid");
  std::vector<std::string> dns;
  for (const bj::value& v : *list) {
    if (!v.is_string() || !isIpAddress(v.get_string())) badRequest("dnsOverride contains an invalid address");
    dns.emplace_back(v.get_string());
  }
  // An empty list means the same as no override.
  if (dns.empty()) return std::nullopt;
  return dns;
}

// Converts each standard exception from the plan parser into a "bad_request" error, so a malformed
// plan is answered as a refused request. The plan's own format error is caught first, because only
// its message is passed on.
std::optional<AutoPlanV1> requestAutoPlan(const bj::object& params) {
  if (!present(params, "autoPlan")) return std::nullopt;
  const bj::value* v = json::get(params, "autoPlan");
  // The pointer needs no null test: the presence check above has already ruled that out.
  if (!v->is_object()) badRequest("autoPlan is invalid");
  try {
    return AutoPlanV1::fromMap(*v);
  } catch (const AutoPlanFormatException& e) {
    badRequest("autoPlan is invalid: " + e.message());
  } catch (const std::exception&) {
    badRequest("autoPlan is invalid");
  }
}

// The hints, read leniently: what does not read is left out.
void readRequestHints(const bj::object& params, const HostPolicy& policy, bool cdnTransport,
                      ConnectRequest& req) {
  req.tuningAuto = json::readBool(json::get(params, "tuningAuto"));
  req.endpoints = parseEndpoints(json::get(params, "endpoints"), policy);
  req.restricted = json::isTrue(json::get(params, "restricted"));
  if (const bj::array* ports = json::readArray(json::get(params, "rudpPorts"))) {
    std::vector<int> kept;
    for (const bj::value& v : *ports) {
      // Ports are kept in the order sent, without repeats: 5000, 5000, 0, 6000 becomes 5000, 6000.
      // If none is left, the field stays unset.
      if (kept.size() >= kMaxRudpPorts) break;
      auto p = port(&v);
      if (!p || std::find(kept.begin(), kept.end(), *p) != kept.end()) continue;
      kept.push_back(*p);
    }
    if (!kept.empty()) req.rudpPorts = std::move(kept);
  }
  // Other transport values are not an error; they leave the request's default in place.
  if (cdnTransport) req.transport = "cdnws";
  // A value outside 5 to 120 is dropped, not clamped: 200 leaves the default budget, not 120.
  if (auto budget = json::readInt(json::get(params, "passBudgetSec"), 5, 120)) req.passBudgetSec = *budget;
  if (const bj::value* seeds = json::get(params, "sizeSeeds"))
    req.sizeSeeds = SizeSeeds::fromRequestMap(*seeds);
  if (auto sni = json::readString(json::get(params, "sniFallback"));
      sni && (*sni == "retry" || *sni == "first"))
    req.sniFallback = *sni;
}

}  // namespace

// Fills the request step by step; the first strict fault throws, so the order also decides which
// error a request with several faults reports. A request is returned only if all strict fields
// passed.
ConnectRequest parseConnectRequest(const bj::object& params, const HostPolicy& policy) {
  ConnectRequest req;

  // 1. Proxy.
  req.proxy = requestProxy(params);

  // 2. DNS override.
  req.dnsOverride = requestDnsOverride(params);

  // 3. Kill switch.
  if (present(params, "killSwitch")) {
    auto b = json::readBool(json::get(params, "killSwitch"));
    // A value of the wrong type is refused, since ignoring it could leave the user without the
    // protection they asked for.
    if (!b) badRequest("killSwitch must be a bool");
    req.killSwitch = *b;
  }

  // 4. Hub: checked; the request always names the service's one hub.
  if (present(params, "hub")) {
    std::string hub = requireText(params, "hub", kHubLimit);
    if (!autowire::isId(hub)) badRequest("hub is invalid");
  }

  // 5. CDN lane of a CDN request.
  const bool cdnTransport =
      json::readString(json::get(params, "transport")) == std::optional<std::string>("cdnws");
  // With a proxy set, no lane is read, here or in step 8.
  if (!req.proxy && cdnTransport) req.cdnLane = parseCdnLane(params, policy);

  // 6. Tuning; a CDN lane carries at most four connections.
  req.tuning = parseTuning(json::get(params, "tuning"), req.proxy.has_value() || req.cdnLane.has_value());
  if (req.cdnLane) {
    // A request without tuning gets a default profile here, so that the cap below applies to it as
    // well.
    TuningProfile t = req.tuning.value_or(TuningProfile{});
    // Only ever lowers the count: 8 becomes 4, while 2 stays 2.
    t.maxConnections = std::min(t.maxConnections, kCdnMaxConnections);
    req.tuning = t;
  }

  // 7. Automatic plan, strictly.
  req.autoPlan = requestAutoPlan(params);

  // 8. A plan that may walk the CDN lane needs the lane too.
  if (!req.cdnLane && !req.proxy && req.autoPlan && planUsesCdn(*req.autoPlan))
    req.cdnLane = parseCdnLane(params, policy);

  // 9. Servers.
  req.primary = readServer(params, "primaryHost", "primaryPort", "primaryTlsName", policy);
  // The fallback is as mandatory as the primary and passes the same checks; the two may name the
  // same host.
  req.fallback = readServer(params, "fallbackHost", "fallbackPort", "fallbackTlsName", policy);

  // 10. Account.
  req.username = requireText(params, "username", kUserLimit);
  // Like the user name, it must be non-empty and free of control characters, but it may be up to
  // 256 units long instead of 128.
  req.password = requireText(params, "password", kTextLimit);

  // 11 to 19: hints, read leniently.
  readRequestHints(params, policy, cdnTransport, req);
  return req;
}

}  // namespace qb::helper
