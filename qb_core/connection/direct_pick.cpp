/*
 * Works out the port order and endpoint ranking of a direct connect, races the remaining ports,
 * and arranges the result around the winner. One port order serves the whole pick: it drives the
 * race over the other ports and then the winner's port list.
 */
#include "qb_core/connection/direct_pick.hpp"

#include <utility>

#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {

std::vector<int> directPortOrder(const NetworkFingerprint& fingerprint,
                                 const std::vector<DiagnosticsEntry>& history, MillisTime now,
                                 const std::vector<int>& allowed, ServerChoice choice,
                                 const std::function<bool(int port)>& skip) {
  auto order = AutoTuner::portOrder(fingerprint, history, now, allowed, EndpointRanker::forcedServer(choice));
  // The default nullptr makes an empty function, which would throw if it were called.
  if (skip) std::erase_if(order, skip);
  return order;
}

std::vector<Candidate> DirectRanking::rank(int port) const {
  // rankDirect demotes whichever id it is given, so a forced choice has to drop the id here.
  return rankDirect(choice == ServerChoice::automatic ? demote : std::nullopt, choice, directory, networkId,
                    memory, now, port);
}

boost::asio::awaitable<std::optional<RaceResult>> raceOtherPorts(const std::vector<int>& order,
                                                                 const std::vector<Candidate>& ranked,
                                                                 ConnectFn connect, RaceDuration budget,
                                                                 std::optional<ProxyConfig> proxy) {
  // This also guards the front() below, which needs a ranked candidate.
  if (order.size() < 2 || ranked.empty()) co_return std::nullopt;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  RaceClockFn clock = startRaceClock();
  RaceResult others = co_await EndpointRace::runOtherPorts(order, ranked.front().endpoint, std::move(connect),
                                                           clock, budget, std::move(proxy));
  co_return others;
}

DirectWinner directWinner(const Candidate& winner, const DirectRanking& ranking,
                          const std::vector<int>& order) {
  // The ranking is made again because the winner may sit on another port than the first ranking:
  // with ports 443, 8443 and a winner on 8443, the candidates are ranked for 8443 and the ports
  // become 8443, 443.
  return DirectWinner{winnerFirst(winner, ranking.rank(winner.port)), portFirst(winner.port, order)};
}

}  // namespace qb
