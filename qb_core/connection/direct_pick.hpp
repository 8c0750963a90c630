#pragma once

// The core of a direct pick, which both clients take: the port order of the
// network, the ranking of the endpoints on a port, the other ports of the
// best endpoint raced when the first port found nothing, and the winner's
// candidates and ports handed to the request. What the clients truly differ
// in are the arguments: the command-line client keeps no history and no
// endpoint memory (it passes none and an empty one) and allows every port;
// the desktop app passes its records, its memory, the user's ports and a
// shorter budget on a network known to need a relay or a proxy.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

// The TCP ports a direct pick tries on this network, in the tuner's order
// for the history (the forced server's sessions first), without those
// `skip` names.
std::vector<int> directPortOrder(const NetworkFingerprint& fingerprint,
                                 const std::vector<DiagnosticsEntry>& history, MillisTime now,
                                 const std::vector<int>& allowed, ServerChoice choice,
                                 const std::function<bool(int port)>& skip = nullptr);

// The ranking of one pick: the endpoints of the choice on a port, ordered
// from the memory of the network, the demoted server's last (only for an
// automatic choice: a forced server is never demoted).
struct DirectRanking {
  ServerChoice choice = ServerChoice::automatic;
  const std::optional<ServerDirectory>& directory;
  std::string networkId;
  const EndpointMemory& memory;
  MemoryTime now{};
  std::optional<std::string> demote;

  std::vector<Candidate> rank(int port) const;
  // The ranking on the first port of `order` (443 without one), which an
  // Automatic plan is built over.
  std::vector<Candidate> rankFirst(const std::vector<int>& order) const {
    return rank(order.empty() ? 443 : order.front());
  }
};

// The best-ranked endpoint on every port of `order` but the first, raced
// once the first port found no winner; none with fewer than two ports or
// nothing ranked. `budget` is the first race's: a guarded 2 s stays, any
// other becomes the other ports' own share.
boost::asio::awaitable<std::optional<RaceResult>> raceOtherPorts(const std::vector<int>& order,
                                                                 const std::vector<Candidate>& ranked,
                                                                 ConnectFn connect, RaceDuration budget,
                                                                 std::optional<ProxyConfig> proxy);

// What a pick with a winner hands its request: the winner first, then the
// ranking on the winner's port without its endpoint; the winner's port
// first, then the other ports in their order.
struct DirectWinner {
  std::vector<Candidate> candidates;
  std::vector<int> ports;
};
DirectWinner directWinner(const Candidate& winner, const DirectRanking& ranking,
                          const std::vector<int>& order);

}  // namespace qb
