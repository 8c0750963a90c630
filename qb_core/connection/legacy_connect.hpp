#pragma once

// The server side of a connect without an Automatic plan: which endpoints may
// be ranked for a server choice, the ranking without relays, the server
// records for an id, and the primary and fallback pair for the picked
// endpoint. Pure functions of their arguments.

#include <optional>
#include <string>
#include <vector>

#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb {

// The endpoints the ranker may order for the choice.
std::vector<ServerEndpoint> rankerRegistry(ServerChoice choice,
                                           const std::optional<ServerDirectory>& directory);

// The ranking without relays, the demoted server's candidates last.
std::vector<Candidate> rankDirect(const std::optional<std::string>& demoteServerId, ServerChoice choice,
                                  const std::optional<ServerDirectory>& directory,
                                  const std::string& networkId, const EndpointMemory& memory, MemoryTime now,
                                  int port);

// The server record of the id. An id that neither the server list nor the
// registry knows gets a record with the id itself as host, port 443 and no
// TLS name, as a plan target of an unknown server does.
VpnServer serverRecordFor(const std::string& serverId, const std::optional<ServerDirectory>& directory);
// Another server's record; the id's own when there is no other.
VpnServer otherServerFor(const std::string& serverId, const std::optional<ServerDirectory>& directory);

struct LegacyHosts {
  std::optional<std::vector<Candidate>> endpoints;
  VpnServer fallback;
  VpnServer primary;

  bool operator==(const LegacyHosts&) const = default;
};

LegacyHosts legacyHosts(const CapabilitySet& capabilities, const std::optional<ServerDirectory>& directory,
                        int port, const std::vector<Candidate>& ranked, const Candidate& picked);

// The part of a connect request that every client builds alike from the
// hosts of a pick: the two servers, the endpoint list, the account, the
// proxy, the kill switch and the public resolvers when asked for. The
// route's own fields (ports, carriers, tuning, lanes) are the caller's.
ConnectRequest hostsRequest(const LegacyHosts& hosts, const std::string& user, const std::string& password,
                            const std::optional<ProxyConfig>& proxy, bool killSwitch, bool publicDns);

}  // namespace qb
