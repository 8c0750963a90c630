/*
 * Supplies the servers and endpoints of a connect that has no Automatic plan. The registry for a
 * choice feeds the ranking, the picked candidate is then turned into a primary and a fallback
 * server record, and those go into the connect request. Without a server directory the built-in
 * servers and endpoints are used throughout.
 */
#include "qb_core/connection/legacy_connect.hpp"

#include <algorithm>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb {
namespace {

std::vector<VpnServer> serverList(const std::optional<ServerDirectory>& directory) {
  return directory ? directory->vpnServers() : builtinServers();
}

bool isBuiltinId(const std::string& id) { return id == "buc-1" || id == "buc-2"; }

}  // namespace

std::vector<ServerEndpoint> rankerRegistry(ServerChoice choice,
                                           const std::optional<ServerDirectory>& directory) {
  std::vector<ServerEndpoint> base = withKnownIps(directory ? directory->endpoints() : builtinEndpoints());
  if (choice == ServerChoice::automatic) return base;
  // A forced choice keeps just the two built-in ids, so further servers of a directory can be
  // ranked for an automatic choice only.
  std::erase_if(base, [](const ServerEndpoint& e) { return !isBuiltinId(e.serverId); });
  // A directory that lists neither built-in id would leave a forced choice with nothing to rank.
  return base.empty() ? builtinEndpoints() : base;
}

std::vector<Candidate> rankDirect(const std::optional<std::string>& demoteServerId, ServerChoice choice,
                                  const std::optional<ServerDirectory>& directory,
                                  const std::string& networkId, const EndpointMemory& memory, MemoryTime now,
                                  int port) {
  std::vector<Candidate> ranked =
      EndpointRanker::rank(choice, networkId, memory, now, port, rankerRegistry(choice, directory));
  std::erase_if(ranked, [](const Candidate& c) { return c.endpoint.kind == EndpointKind::relay; });
  // The partition must be stable to keep the ranking inside both groups: buc-1, buc-2, buc-1 with
  // buc-1 demoted becomes buc-2, then the two buc-1 candidates in their earlier order.
  if (demoteServerId)
    std::stable_partition(ranked.begin(), ranked.end(),
                          [&](const Candidate& c) { return c.endpoint.serverId != *demoteServerId; });
  return ranked;
}

VpnServer serverRecordFor(const std::string& serverId, const std::optional<ServerDirectory>& directory) {
  for (const VpnServer& s : serverList(directory))
    if (s.id == serverId) return s;
  std::string host = serverId;
  // Asks for the automatic registry whatever the user chose, since a forced one would hide ids
  // that are not built in. The first endpoint with the id gives the host.
  for (const ServerEndpoint& e : rankerRegistry(ServerChoice::automatic, directory))
    if (e.serverId == serverId) {
      host = e.tlsName;
      break;
    }
  return VpnServer{serverId, std::move(host), 443, serverId, std::nullopt};
}

// Takes the first different id in list order, not the best ranked one, so it works without a
// ranking.
VpnServer otherServerFor(const std::string& serverId, const std::optional<ServerDirectory>& directory) {
  for (const VpnServer& s : serverList(directory))
    if (s.id != serverId) return s;
  return serverRecordFor(serverId, directory);
}

LegacyHosts legacyHosts(const CapabilitySet& capabilities, const std::optional<ServerDirectory>& directory,
                        int port, const std::vector<Candidate>& ranked, const Candidate& picked) {
  const std::string& pickedId = picked.endpoint.serverId;
  // An engine without the "endpoints" capability gets no candidate list, and its two servers come
  // from the plain records with just the port set.
  if (!capabilities.contains("endpoints"))
    return LegacyHosts{std::nullopt, otherServerFor(pickedId, directory).withPort(port),
                       serverRecordFor(pickedId, directory).withPort(port)};
  // `ranked` is in order of preference, so the first match is the best candidate on another
  // server. When the ranking holds the picked server alone, the fallback comes from the server
  // list instead.
  auto other = std::find_if(ranked.begin(), ranked.end(), [&](const Candidate& c) {
    return c.endpoint.serverId != pickedId && c.endpoint.kind != EndpointKind::relay;
  });
  VpnServer fallback =
      other != ranked.end()
          ? serverRecordFor(other->endpoint.serverId, directory).withEndpoint(other->endpoint, port)
          : otherServerFor(pickedId, directory).withPort(port);
  return LegacyHosts{ranked, std::move(fallback),
                     serverRecordFor(pickedId, directory).withEndpoint(picked.endpoint, port)};
}

ConnectRequest hostsRequest(const LegacyHosts& hosts, const std::string& user, const std::string& password,
                            const std::optional<ProxyConfig>& proxy, bool killSwitch, bool publicDns) {
  ConnectRequest r;
  r.primary = hosts.primary;
  r.fallback = hosts.fallback;
  r.endpoints = hosts.endpoints;
  r.username = user;
  r.password = password;
  r.proxy = proxy;
  r.killSwitch = killSwitch;
  // Without `publicDns` the override keeps the request's default.
  if (publicDns) r.dnsOverride = buildSettings().publicResolvers;
  return r;
}

}  // namespace qb
