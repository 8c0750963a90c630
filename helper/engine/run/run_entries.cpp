/*
 * Prepares what a session run dials: the client check, the entry list and the name resolution.
 * preResolveNames collects names from the plan, the lane or the entries, preResolve looks them up
 * together, and resolveForSession prefers addresses the session already holds from such a look-up
 * over the stored ones and the resolver. A failed look-up ends as an empty list rather than an
 * exception. Log lines carry tags and redacted reasons in place of host names.
 */
#include "helper/engine/run/run_entries.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/redacted_reason.hpp"
#include "qb_core/runtime/when_all.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::string>> resolveForSession(EngineContext& ctx,
                                                            std::shared_ptr<const Session> session,
                                                            std::string host) {
  const auto& proxy = session->request.proxy;
  const std::string label = proxy && proxy->host() == host ? std::string("the proxy") : qbAddrTag(host);
  if (isIpv4Literal(host)) co_return std::vector<std::string>{host};
  if (isIpv6Literal(host)) co_return std::vector<std::string>{};

  auto pre = session->start.preResolved.find(host);
  if (pre != session->start.preResolved.end() && !pre->second.empty()) co_return pre->second;

  // Copied now: the stored intent may change while the resolver works.
  std::vector<std::string> stored;
  const auto& hosts = ctx.killSwitch.storedHosts();
  if (auto it = hosts.find(host); it != hosts.end()) stored = it->second;
  Log log = ctx.deps.log;
  // Without stored addresses a held block does not end the search here: the resolver is still
  // asked, and its failure gives an empty answer.
  if (session->start.blockHeld && !stored.empty()) {
    log.info("resolving " + label + " from the stored kill switch addresses");
    co_return stored;
  }

  // The copied shared pointer keeps the resolver alive while this coroutine is suspended in the
  // look-up.
  std::shared_ptr<HostResolver> resolver = ctx.deps.hostResolver;
  std::vector<std::string> answer;
  try {
    if (resolver) answer = co_await resolver->resolve(host);
  } catch (...) {
    log.warn("resolving " + label + " failed: " + redactedReason(std::current_exception()));
  }
  // Stored addresses replace only an empty answer, whether the resolver threw, found nothing or is
  // not set.
  if (!answer.empty() || stored.empty()) co_return answer;
  log.info("resolving " + label + " failed: using the stored addresses");
  co_return stored;
}

std::vector<ReconnectEndpoint> cdnNodes(const CdnLane& lane) {
  std::vector<ReconnectEndpoint> nodes;
  std::set<std::string> seen;
  for (const auto& endpoint : lane.cdnEndpoints) {
    // The first endpoint of a server wins: ids a, a, b give two nodes, one for the first a and one
    // for b, in lane order.
    if (!seen.insert(endpoint.serverId).second) continue;
    ReconnectEndpoint node;
    node.serverId = endpoint.serverId;
    node.dial = endpoint.tlsName;
    node.tlsName = endpoint.tlsName;
    node.port = 443;
    node.relay = false;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::optional<std::vector<ReconnectEndpoint>> requestEntries(const ConnectRequest& request) {
  // A lane wins over the endpoint list even when it has no endpoints; the result is then an empty
  // list, not none, which would mean server-pair mode.
  if (request.cdnLane) return cdnNodes(*request.cdnLane);
  if (!request.endpoints || request.endpoints->empty()) return std::nullopt;
  std::vector<ReconnectEndpoint> entries;
  for (const auto& c : *request.endpoints)
    entries.push_back(ReconnectEndpoint{c.endpoint.serverId, c.endpoint.dial, c.endpoint.tlsName, c.port,
                                        c.endpoint.kind == EndpointKind::relay});
  return entries;
}

namespace {

void addPreResolveName(std::vector<std::string>& names, const std::string& name) {
  if (name.empty() || isIpv4Literal(name) || isIpv6Literal(name)) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void addLaneNames(std::vector<std::string>& names, const CdnLane& lane) {
  for (const auto& endpoint : lane.cdnEndpoints)
    for (const auto& host : endpoint.hosts) addPreResolveName(names, host);
}

struct PreResolved {
  std::string name;
  std::vector<std::string> addresses;
};

// Runs beside the other look-ups, so it catches everything the resolver throws: one bad name
// yields an empty list and leaves the rest of the batch alone. The arguments are taken by value
// because the coroutine outlives the loop step that creates it.
asio::awaitable<PreResolved> preResolveOne(std::shared_ptr<HostResolver> resolver, Log log,
                                           std::string name) {
  PreResolved found{name, {}};
  try {
    found.addresses = co_await resolver->resolve(name);
  } catch (...) {
    log.warn("resolving " + qbAddrTag(name) +
             " before the switch failed: " + redactedReason(std::current_exception()));
  }
  co_return found;
}

}  // namespace

std::vector<std::string> preResolveNames(const ConnectRequest& request) {
  std::vector<std::string> names;
  if (request.autoPlan) {
    bool laneStage = false;
    for (const auto& stage : request.autoPlan->stages) {
      // Noted here and used after the loop, so the lane's names follow the target dials and the
      // proxy host, and are added once however many stages use the lane.
      if (stage.lane == AutoLane::cdnWss) laneStage = true;
      for (const auto& target : stage.targets)
        if (target.dial) addPreResolveName(names, *target.dial);
    }
    if (request.proxy) addPreResolveName(names, request.proxy->host());
    if (request.cdnLane && laneStage) addLaneNames(names, *request.cdnLane);
    return names;
  }
  if (request.cdnLane) {
    addLaneNames(names, *request.cdnLane);
    return names;
  }
  // The order only decides which name comes first; the jitter plays no part.
  auto entries = requestEntries(request);
  // Requests with a lane have returned by now, so entries come from the endpoint list; without one
  // the policy is built from the primary and fallback pair.
  ReconnectPolicy policy = entries ? ReconnectPolicy::endpoints(*entries, [] { return 0.5; })
                                   : ReconnectPolicy(request.primary, request.fallback, [] { return 0.5; });
  for (const auto& entry : policy.attemptOrder()) addPreResolveName(names, entry.dial);
  if (request.proxy) addPreResolveName(names, request.proxy->host());
  return names;
}

asio::awaitable<std::map<std::string, std::vector<std::string>>> preResolve(EngineContext& ctx,
                                                                            ConnectRequest request) {
  std::map<std::string, std::vector<std::string>> resolved;
  const auto names = preResolveNames(request);
  std::shared_ptr<HostResolver> resolver = ctx.deps.hostResolver;
  if (names.empty() || !resolver) co_return resolved;
  std::vector<asio::awaitable<PreResolved>> lookUps;
  for (const auto& name : names) lookUps.push_back(preResolveOne(resolver, ctx.deps.log, name));
  auto all = co_await rt::whenAll(std::move(lookUps));
  // Names without an address stay out of the map, so a later search for them finds nothing and
  // resolveForSession goes on to its other sources.
  for (auto& one : all)
    if (!one.addresses.empty()) resolved[one.name] = std::move(one.addresses);
  co_return resolved;
}

std::optional<AttemptResult> clientRefusal(EngineContext& ctx) {
  // A backend must be set before this call. The server name check runs first, so a client that
  // lacks both abilities is refused for that one.
  TunnelBackend& backend = *ctx.deps.backend;
  if (!backend.supportsServerName()) {
    ctx.deps.log.error(
        "refusing to connect: vpnclient does not carry QUILLBARROW_SERVER_NAME_V1 (reinstall or update the "
        "app)");
    return AttemptResult::rejected(
        "internal", "tls: the VPN client cannot verify the server name; reinstall or update the app");
  }
  if (!backend.managementPortProtected()) {
    ctx.deps.log.error(
        "refusing to connect: the vpnclient management port has no password and no guard "
        "(QUILLBARROW_RPC_PASSWORD_FILE_V1 missing in vpncmd)");
    return AttemptResult::rejected(
        "internal", "the VPN client cannot protect its management port; reinstall or update the app");
  }
  return std::nullopt;
}

}  // namespace qb::helper
