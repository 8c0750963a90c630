/*
 * Prepares a session run: checks what the VPN client supports, finds the addresses for a host and
 * lists a lane's servers. Address lookup goes from the cheapest source to the resolver and returns
 * at the first that has an answer.
 */
#include "helper/engine/run_start.hpp"

#include <exception>
#include <set>

#include "helper/engine/kill_switch_keeper.hpp"
#include "helper/engine/redacted_reason.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::string>> resolveForSession(EngineContext& ctx,
                                                            std::shared_ptr<const Session> session,
                                                            std::string host) {
  const auto& proxy = session->request.proxy;
  // The label stands in for the host in each log line below, so the name itself is not written.
  const std::string label = proxy && proxy->host() == host ? std::string("the proxy") : qbAddrTag(host);
  if (isIpv4Literal(host)) co_return std::vector<std::string>{host};
  if (isIpv6Literal(host)) co_return std::vector<std::string>{};

  auto pre = session->preResolved.find(host);
  // An empty entry does not count as an answer; the lookup goes on to the stored addresses and the
  // resolver.
  if (pre != session->preResolved.end() && !pre->second.empty()) co_return pre->second;

  // Copied now: the stored intent may change while the resolver works.
  std::vector<std::string> stored;
  const auto& hosts = ctx.killSwitch.storedHosts();
  if (auto it = hosts.find(host); it != hosts.end()) stored = it->second;
  Log log = ctx.deps.log;
  if (session->heldAtStart && !stored.empty()) {
    log.info("resolving " + label + " from the stored kill switch addresses");
    co_return stored;
  }

  std::shared_ptr<HostResolver> resolver = ctx.deps.hostResolver;
  std::vector<std::string> answer;
  try {
    if (resolver) answer = co_await resolver->resolve(host);
  } catch (...) {
    // The error ends here: the answer stays empty, as it does without a resolver, and the stored
    // addresses get their turn below.
    log.warn("resolving " + label + " failed: " + redactedReason(std::current_exception()));
  }
  // A fresh answer wins over the stored one; with neither, the caller gets an empty list.
  if (!answer.empty() || stored.empty()) co_return answer;
  log.info("resolving " + label + " failed: using the stored addresses");
  co_return stored;
}

std::vector<ReconnectEndpoint> cdnNodes(const CdnLane& lane) {
  std::vector<ReconnectEndpoint> nodes;
  std::set<std::string> seen;
  for (const auto& endpoint : lane.cdnEndpoints) {
    // The insert fails for a server already seen, so endpoints of servers A, B, A give the nodes
    // A, B, with A's first name.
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

// Both refusals are rejected rather than failed, which ends the run: the next entry would meet the
// same client. A client lacking both abilities reports the server name.
std::optional<AttemptResult> clientRefusal(EngineContext& ctx) {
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
