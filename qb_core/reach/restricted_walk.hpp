#pragma once

// On a network where the usual connect fails: the allowed ports walked with
// a wide, fast race, first over the direct endpoints and then over the
// relays, reporting which lane answered and with which candidate.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/reach/endpoint_race.hpp"

namespace qb {

struct WalkLists {
  std::vector<Candidate> direct;
  std::vector<Candidate> relay;
};

struct WalkResult {
  std::string lane;  // "direct" or "relay"
  RaceResult race;   // the winner, if any, and the attempts of every stage run
};

namespace RestrictedWalk {

// A port's ranked candidates, relays included.
using RankFn = std::function<std::vector<Candidate>(int port, bool relays)>;
// A fresh stopwatch for each stage.
using ClockFactory = std::function<RaceClockFn()>;

// 53, 443 and 80 first (those the list holds), then the rest in list order.
std::vector<int> captiveOrder(const std::vector<int>& ports);

// Every port's candidates: relays to the relay list as ranked; the others
// to the direct list, as ranked with IPv4, names before addresses without.
WalkLists candidates(const std::vector<int>& ports, const RankFn& rank, bool ipv4Available);

// `perStep` per started group of ten candidates, plus 2 s, at most `cap`.
RaceDuration stageBudget(std::size_t count, RaceDuration perStep, RaceDuration cap) noexcept;

// The direct stage (1.5 s per connect, ten in flight, 40 ms apart), then,
// when nothing answered, the relay stage (3 s per connect). Nothing
// answering is lane "direct" without a winner.
boost::asio::awaitable<WalkResult> run(WalkLists lists, ClockFactory clocks, ConnectFn connect,
                                       std::function<void(const Candidate&)> onStart,
                                       std::optional<ProxyConfig> proxy);

}  // namespace RestrictedWalk
}  // namespace qb
