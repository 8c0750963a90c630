#pragma once

// The order in which to dial the servers' endpoints on the present network:
// every endpoint scored from what the network's memory recorded, the servers
// ordered (a forced server first, servers often full at this time of the week
// last) and their lists interleaved so that a race alternates between them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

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

// Now and then the runner-up goes first, so that the memory does not freeze
// on one endpoint.
namespace qb::EndpointExploration {

// True one time in five, and only when the top candidate has 5 or more
// successes, the previous connect attempt did not fail, the network needs
// neither relay nor proxy, the link is not cellular and there are at least
// two candidates. The draw (`random(5)`) is made last, only when all hold.
bool shouldSwap(std::size_t candidates, const NetworkFlags* flags, bool previousAttemptFailed,
                const std::function<std::uint32_t(std::uint32_t)>& random, const EndpointStat* top,
                Transport transport);
// The first two exchanged; a copy with fewer than two.
std::vector<Candidate> swapTop(const std::vector<Candidate>& list);

}  // namespace qb::EndpointExploration
