#pragma once

// The order in which to dial the servers' endpoints on the present network:
// every endpoint scored from what the network's memory recorded, the servers
// ordered (a forced server first, servers often full at this time of the week
// last) and their lists interleaved so that a race alternates between them.

#include <optional>
#include <string>
#include <vector>

#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/tuning/candidate.hpp"
#include "qb_core/tuning/endpoint_memory.hpp"

namespace qb::EndpointRanker {

// A candidate for every non-relay endpoint on the port, best first.
std::vector<Candidate> rank(ServerChoice choice, const std::string& networkId, const EndpointMemory& memory,
                            MemoryTime now, int port, const std::vector<ServerEndpoint>& endpoints);
// 600 for an endpoint without a stat; higher is better.
double scoreOf(const EndpointStat* stat, MemoryTime now);
// The server's share of capacity trouble in the present day band, pulled
// towards its overall share; none without any band count.
std::optional<double> bandTroubleRate(const EndpointMemory& memory, const std::string& networkId,
                                      const std::string& serverId, MemoryTime now);
// "buc-1" or "buc-2" for a built-in choice; none for automatic.
std::optional<std::string> forcedServer(ServerChoice choice);

}  // namespace qb::EndpointRanker
