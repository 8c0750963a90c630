#pragma once

// While the app is idle, at most once an hour per network, a test connect to
// one or two endpoints whose connect times go into the network's memory. On
// a network marked as needing a relay or a proxy it checks, at most once a
// day, whether a direct connect works again, and clears the marks when one
// does.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb {

struct SweepPlan {
  std::vector<Candidate> candidates;  // at most 2
  bool directCheck = false;           // the daily re-check of a relay- or proxy-marked network

  bool isEmpty() const noexcept { return candidates.empty(); }
};

namespace PassiveSweep {

inline constexpr std::chrono::seconds kSweepInterval{3600};
inline constexpr std::chrono::seconds kDirectCheckInterval{86'400};
inline constexpr std::chrono::milliseconds kSweepGap{200};
inline constexpr std::chrono::milliseconds kSweepTimeout{1500};

// Creates nothing in the memory.
SweepPlan plan(const std::string& networkId, const EndpointMemory& memory, MemoryTime now, int firstPort,
               const std::vector<ServerEndpoint>& registry);

// Launches the candidates 200 ms apart (the first at once), each connect
// bounded by 1.5 s; launches no more once `stop` answers true. Answers every
// launched attempt in launch order once all have ended. Never fails for a
// connect's failure.
boost::asio::awaitable<std::vector<RaceAttempt>> run(std::vector<Candidate> candidates,
                                                     std::function<bool()> stop, ConnectFn connect,
                                                     std::optional<ProxyConfig> proxy);

// Connect times into the endpoints' stats, the sweep time into the
// network's flags; a direct check that reached a non-relay endpoint clears
// the relay and proxy marks and the failure streak.
void learn(EndpointMemory& memory, const std::string& networkId, const SweepPlan& plan,
           const std::vector<RaceAttempt>& attempts, MemoryTime now);

// "sweep: 1/2 answered", with " (direct check)" for a direct check.
std::string logLine(const SweepPlan& plan, const std::vector<RaceAttempt>& attempts);

// No last time, or at least `interval` since it.
// For the sweep and its tests; nothing else names it.
namespace detail {
bool due(std::optional<MemoryTime> last, std::chrono::milliseconds interval, MemoryTime now) noexcept;
}  // namespace detail

}  // namespace PassiveSweep
}  // namespace qb
