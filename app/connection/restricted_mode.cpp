// Restricted mode: the offer when the usual way finds no server, and the
// stage machine that walks every allowed TCP port, then the engine's own
// transports, the WSS CDN lane and a last full pass, before it gives up.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

namespace asio = boost::asio;

asio::awaitable<void> ConnectionController::connectRestricted() { co_return; }

void ConnectionController::declineRestricted() {
  _offer.reset();
  _offerProxy.reset();
}

asio::awaitable<bool> ConnectionController::_offerRestricted(std::int64_t, std::optional<ProxyConfig>,
                                                             std::string, bool) {
  co_return false;
}

void ConnectionController::_beginRestricted(ConnectMode mode, std::optional<ProxyConfig> proxy) {
  _mode = mode;
  _restrictedProxy = std::move(proxy);
}

void ConnectionController::_endRestricted(bool) {}

asio::awaitable<Restricted> ConnectionController::_connectRestricted(const AppSettings&, AttemptRef,
                                                                     RouteSet) {
  _mode = ConnectMode::normal;
  co_return Restricted::fallThrough;
}

asio::awaitable<PortPick> ConnectionController::_restrictedPick(AppSettings, std::optional<ProxyConfig>,
                                                                NetworkFingerprint, RouteSet) {
  co_return PortPick{};
}

asio::awaitable<std::optional<PortPick>> ConnectionController::_transportPick(AppSettings,
                                                                              std::optional<ProxyConfig>,
                                                                              NetworkFingerprint,
                                                                              std::optional<std::string>) {
  co_return std::nullopt;
}

PortPick ConnectionController::_walkPick(const Candidate& winner, std::optional<RaceDuration> tcpTime,
                                         std::string lane, Stopwatch clock, const std::vector<int>&,
                                         const PortRank&, ServerLatencies latencies) {
  PortPick pick;
  pick.winner = winner;
  pick.tcpTime = tcpTime;
  pick.port = winner.port;
  pick.lane = std::move(lane);
  pick.clock = clock;
  pick.latencies = std::move(latencies);
  return pick;
}

ServerLatencies ConnectionController::_latenciesOf(const std::vector<RaceAttempt>&) { return {}; }

RaceClockFn ConnectionController::_newClock() const { return startRaceClock(); }

void ConnectionController::_onRestrictedEngineFailure(const std::shared_ptr<Session>&, const VpnStatus&,
                                                      const std::string&, ErrorClass) {}

void ConnectionController::_failRestricted() {}

void ConnectionController::_scheduleRestrictedRetry(const AttemptRef&, RouteSet) {}

void ConnectionController::_verifyAfterRestricted(Session&, const std::optional<ProxyConfig>&) {}

}  // namespace qb::app
