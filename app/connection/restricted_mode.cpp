// Restricted mode: the offer when the usual way finds no server, and the
// stage machine that walks every allowed TCP port, then the engine's own
// transports, the WSS CDN lane and a last full pass, before it gives up.
// Each pass is one run of the connect road; an engine failure moves the
// walk on through the pending port retry.

#include <algorithm>
#include <cctype>

#include "app/connection/connection_controller.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/reach/restricted_walk.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Past this many failed restricted sessions the walk offers no TCP port.
constexpr int kTcpFailureLimit = 6;
constexpr int kVerifyTries = 4;

asio::awaitable<void> noRestrictedRoad() { co_return; }

std::string hostPort(const ProxyConfig& proxy) { return proxy.host() + ":" + std::to_string(proxy.port()); }

// "TLS", "Tls: handshake" and "tls" alike.
bool tlsFailure(const std::optional<std::string>& message) {
  if (!message || message->size() < 3) return false;
  std::string head = message->substr(0, 3);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "tls";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::int64_t restrictedWholeMs(RaceDuration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

RaceClockFn clockOf(const std::function<Stopwatch()>& stopwatch) {
  const Stopwatch watch = stopwatch ? stopwatch() : Stopwatch();
  return [watch] { return watch.elapsed(); };
}

template <class Kind>
bool restrictedLastResultIs(const std::optional<LoginResult>& result) {
  return result && std::holds_alternative<Kind>(*result);
}

}  // namespace

// ---- offer, accept, decline -------------------------------------------------

asio::awaitable<bool> ConnectionController::_offerRestricted(std::int64_t generation,
                                                             std::optional<ProxyConfig> proxy,
                                                             std::string source, bool accountUnverified) {
  // A proxy that wants a sign-in is the user's to fix, not a blocked network.
  if (!accountUnverified && restrictedLastResultIs<ProxyError>(_accounts.lastAccountResult()))
    co_return false;
  bool serversBlocked = !accountUnverified;
  if (!proxy && !serversBlocked) {
    const auto life = _life.view();
    const BaselineProbe probe = _deps.route.baseline;
    const Baseline baseline = probe ? co_await probe() : Baseline::failed;
    if (!life.alive() || !mounted() || _generation != generation) co_return true;
    if (baseline == Baseline::captivePortal) {
      _road._offerCaptive();
      co_return true;
    }
    serversBlocked = baseline == Baseline::reachable;
  }
  if (!mounted() || _generation != generation) co_return true;
  const ConnectMode mode = proxy ? ConnectMode::restrictedViaProxy : ConnectMode::restricted;
  _routes.makeOffer(
      RestrictedOffer{mode, proxy ? std::optional(hostPort(*proxy)) : std::nullopt, serversBlocked}, proxy);
  _log("restricted mode offered: " + std::string(name(mode)) + (proxy ? " via " + source + " proxy" : "") +
       (serversBlocked ? " (servers blocked)" : ""));
  _publish({.error = serversBlocked ? ConnectError::noServerReachable : ConnectError::noInternet,
            .offer = *_routes.offer()});
  co_return true;
}

// Not a coroutine: the offer is taken now, and the caller receives the road.
asio::awaitable<void> ConnectionController::connectRestricted() {
  if (!_routes.offer()) return noRestrictedRoad();
  _retries.cancelRetries();
  _routes.acceptOffer();
  _beginRestricted(_routes.offer()->mode, _routes.offerProxy());
  _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, _generation});
  return _road._connect(_attempt, {});
}

void ConnectionController::declineRestricted() {
  const std::optional<RestrictedOffer> offer = _routes.offer() ? _routes.offer() : state().offer;
  const bool captive = offer && offer->mode == ConnectMode::restrictedCaptivePortal;
  _routes.dropOffer();
  if (!state().offer && state().error != ConnectError::noInternet) return;
  if (captive) {
    _publish({.error = ConnectError::captivePortal, .offer = kClear});
  } else {
    _publish({.error = kClear, .offer = kClear});
  }
}

// ---- begin and end ------------------------------------------------------------

void ConnectionController::_beginRestricted(ConnectMode mode, std::optional<ProxyConfig> proxy) {
  _routes.begin(mode, std::move(proxy));
}

void ConnectionController::_endRestricted(bool connected) { _routes.end(connected); }

// ---- the stage machine ----------------------------------------------------------

asio::awaitable<Restricted> ConnectionController::_connectRestricted(const AppSettings& settingsIn,
                                                                     AttemptRef attempt, RouteSet skip) {
  const AppSettings settings = settingsIn;
  const std::int64_t generation = _generation;
  const auto life = _life.view();
  const auto stale = [&] { return !life.alive() || _generation != generation || !_isCurrent(attempt); };

  // 1. The credentials.
  const std::optional<Credentials> credentials = co_await _signIn.storedCredentials();
  if (stale()) co_return Restricted::stopped;
  if (!credentials) {
    _endRestricted();
    _publish({.error = ConnectError::invalidCredentials});
    co_return Restricted::stopped;
  }
  // 2, 3. The network, and the key the route will be remembered under.
  const std::optional<ProxyConfig> proxy =
      _routes.mode() == ConnectMode::restrictedViaProxy ? _routes.restrictedProxy() : std::nullopt;
  rt::SharedTask<NetworkFingerprint> fingerprint = _fingerprint(proxy);
  const NetworkFingerprint fp = co_await fingerprint.wait();
  if (stale()) co_return Restricted::stopped;
  if (!_routes.networkId()) {
    const std::optional<ProxyConfig> manual = co_await _proxy();
    if (stale()) co_return Restricted::stopped;
    rt::SharedTask<NetworkFingerprint> plain = _fingerprint(manual);
    const NetworkFingerprint plainFp = co_await plain.wait();
    if (stale()) co_return Restricted::stopped;
    if (!_routes.networkId()) _routes.setNetwork(plainFp.id());
  }
  // 4, 5, 6. The stage of this pass.
  std::optional<PortPick> pick = co_await _captiveTransports(settings, proxy, fp);
  if (stale()) co_return Restricted::stopped;
  if (_routes.cdnNext()) {
    pick = co_await _cdnPick(settings, proxy, fp);
  } else if (_routes.fullPassStarted()) {
    pick = co_await _transportPick(settings, proxy, fp);
  } else if (!pick && !_routes.tcpOffRoute()) {
    if (_routes.rememberedRoute()) {
      pick = co_await _rememberedPick(settings, proxy, fp);
    } else {
      pick = co_await _restrictedPick(settings, proxy, fp, skip);
    }
  }
  if (stale()) co_return Restricted::stopped;
  _routes.passTaken();
  // 7. A remembered route that found nothing: the usual way.
  if (_routes.rememberedRoute() && !pick) {
    _log("restricted: the remembered route failed");
    _forgetRemembered();
    _endRestricted();
    _publish({.mode = ConnectMode::normal});
    co_return Restricted::fallThrough;
  }
  // 8. Nothing answered: the next stages in order.
  const auto none = [&] { return !pick || !pick->ok(); };
  if (none()) {
    pick = co_await _transportPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none()) {
    pick = co_await _cdnPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none() && _routes.fullPassAllowed() && !_routes.fullPassDone()) {
    _beginFullPass();
    pick = co_await _transportPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none()) {
    _failRestricted();
    co_return Restricted::stopped;
  }
  // 9, 10. Shown and launched.
  if (pick->viaCdn) {
    _publish({.latencies = pick->latencies, .progress = RestrictedProgress{"", 0, true}});
  } else {
    _publish({.latencies = pick->latencies, .progress = kClear});
  }
  LaunchInput in{settings,        std::move(*pick),        proxy,      fingerprint, std::nullopt,
                 std::move(skip), std::move(*credentials), generation, attempt};
  const bool launched = co_await _road._launch(std::move(in));
  co_return launched ? Restricted::handedOver : Restricted::stopped;
}

// A captive portal's first pass: the engine's DNS or ICMP transports before
// any TCP port.
asio::awaitable<std::optional<PortPick>> ConnectionController::_captiveTransports(
    AppSettings settings, std::optional<ProxyConfig> proxy, NetworkFingerprint fingerprint) {
  if (_routes.mode() != ConnectMode::restrictedCaptivePortal || _routes.rememberedRoute() ||
      _routes.tcpOffRoute() || _routes.fullPassStarted() || _routes.transportsTried())
    co_return std::nullopt;
  const auto life = _life.view();
  const CapabilitySet caps = co_await _road._capabilities();
  if (!life.alive()) co_return std::nullopt;
  const TransportPlan plan = _road._planFor(settings, caps);
  if (!plan.holds("dns") && !plan.holds("icmp")) co_return std::nullopt;
  std::optional<PortPick> pick = co_await _transportPick(std::move(settings), std::move(proxy), fingerprint);
  if (life.alive() && pick) _routes.setTransportsActive(true);
  co_return pick;
}

// ---- the walk -------------------------------------------------------------------

asio::awaitable<PortPick> ConnectionController::_restrictedPick(AppSettings settings,
                                                                std::optional<ProxyConfig> proxy,
                                                                NetworkFingerprint fingerprint,
                                                                RouteSet skip) {
  const auto life = _life.view();
  PortPick nothing;
  nothing.clock = _deps.tuning.stopwatch ? _deps.tuning.stopwatch() : Stopwatch();
  const MillisTime now = _now();
  std::vector<int> ports = _road._portOrder(settings, fingerprint, now);
  std::erase_if(
      ports, [&](int port) { return std::find(skip.begin(), skip.end(), FailedRoute{port}) != skip.end(); });
  if (_routes.mode() == ConnectMode::restrictedCaptivePortal) ports = RestrictedWalk::captiveOrder(ports);
  if (_routes.failures() >= kTcpFailureLimit) ports.clear();
  if (ports.empty()) co_return nothing;

  const std::string net = fingerprint.id();
  const PortRank rank = [this, choice = settings.server, net, now](int port) {
    static const EndpointMemory kNoMemory;
    const EndpointMemory* memory = _road._memoryOrNone();
    return _road._rankDirect(choice, net, port, now, std::nullopt, memory ? *memory : kNoMemory);
  };
  const auto ipv4Available = _deps.route.ipv4Available;
  const bool ipv4 = ipv4Available ? co_await ipv4Available() : true;
  if (!life.alive()) co_return nothing;
  WalkLists lists = RestrictedWalk::candidates(
      ports, [&rank](int port, bool /*relays*/) { return rank(port); }, ipv4);
  _log("restricted walk: " + std::to_string(lists.direct.size()) + " direct candidates on " +
       std::to_string(ports.size()) + " ports" + (proxy ? " via proxy" : "") +
       (ipv4 ? "" : " (no IPv4: names first)"));

  // The progress line changes once per port, not per endpoint.
  auto onStart = [this, life, lastPort = std::make_shared<std::optional<int>>()](const Candidate& candidate) {
    if (*lastPort == candidate.port || !life.alive() || !mounted()) return;
    *lastPort = candidate.port;
    _publish({.progress = RestrictedProgress{_road._serverFor(candidate.endpoint.serverId).label,
                                             candidate.port, false}});
  };
  RestrictedWalk::ClockFactory clocks = [stopwatch = _deps.tuning.stopwatch] { return clockOf(stopwatch); };
  const ConnectFn connect = _deps.route.endpointConnect;
  WalkResult walk = co_await RestrictedWalk::run(std::move(lists), clocks, connect, onStart, proxy);
  if (!life.alive() || !mounted()) co_return nothing;
  _road._learnRace(net, walk.race, _now(), false);
  ServerLatencies latencies = _road._latenciesOf(walk.race.attempts);
  const std::string attempts = std::to_string(walk.race.attempts.size()) + " attempts";
  if (!walk.race.winner) {
    _log("restricted walk: nothing answered (" + attempts + ")");
    nothing.port = ports.front();
    nothing.ports = ports;
    nothing.latencies = std::move(latencies);
    co_return nothing;
  }
  const Candidate& won = *walk.race.winner;
  _log("restricted walk winner " + won.endpoint.serverId + " " + std::string(name(won.endpoint.kind)) + ":" +
       std::to_string(won.port) + " tcp " +
       std::to_string(restrictedWholeMs(walk.race.elapsed.value_or(RaceDuration{}))) + " ms, lane " +
       walk.lane + ", " + attempts);
  co_return _walkPick(won, walk.race.elapsed, walk.lane, nothing.clock, ports, rank, std::move(latencies));
}

PortPick ConnectionController::_walkPick(const Candidate& winner, std::optional<RaceDuration> tcpTime,
                                         std::string lane, Stopwatch clock, const std::vector<int>& ports,
                                         const PortRank& rank, ServerLatencies latencies) {
  PortPick pick;
  pick.winner = winner;
  pick.tcpTime = tcpTime;
  pick.port = winner.port;
  pick.ports = portFirst(winner.port, ports);
  pick.candidates = winnerFirst(winner, rank(winner.port));
  pick.latencies = std::move(latencies);
  pick.lane = std::move(lane);
  pick.clock = clock;
  return pick;
}

// ---- the engine's own transports ------------------------------------------------

asio::awaitable<std::optional<PortPick>> ConnectionController::_transportPick(
    AppSettings settings, std::optional<ProxyConfig> proxy, NetworkFingerprint fingerprint,
    std::optional<std::string> serverId) {
  if (proxy || _routes.transportsTried()) co_return std::nullopt;
  const auto life = _life.view();
  const CapabilitySet caps = co_await _road._capabilities();
  if (!life.alive()) co_return std::nullopt;
  const TransportPlan plan = _road._planFor(settings, caps);
  if (plan.lanes.empty()) {
    _log("restricted: no R-UDP/DNS/ICMP transport to try");
    co_return std::nullopt;
  }
  _routes.markTransportsTried();
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  std::vector<Candidate> list = _road._rankDirect(settings.server, fingerprint.id(), 443, _now(),
                                                  std::nullopt, memory ? *memory : kNoMemory);
  if (serverId) {
    std::stable_partition(list.begin(), list.end(),
                          [&](const Candidate& c) { return c.endpoint.serverId == *serverId; });
  }
  if (list.empty()) co_return std::nullopt;
  _log("restricted: the engine tries " + joined(plan.lanes) + (_routes.tcpOffRoute() ? "" : ", then TCP"));
  PortPick pick;
  pick.winner = list.front();
  pick.port = 443;
  pick.clock = _deps.tuning.stopwatch ? _deps.tuning.stopwatch() : Stopwatch();
  // With port 443 the engine falls back to TCP last.
  if (!_routes.tcpOffRoute()) pick.ports = {443};
  pick.candidates = std::move(list);
  pick.latencies = _road._latenciesOf({});
  pick.lane = "direct";
  pick.viaTransports = true;
  co_return pick;
}

// ---- failures ---------------------------------------------------------------------

void ConnectionController::_onRestrictedEngineFailure(const std::shared_ptr<Session>& session,
                                                      const VpnStatus& status, const std::string& code,
                                                      ErrorClass /*cls*/) {
  const AttemptRef attempt = session->attempt;
  if (!attempt || !_mayDispatch(attempt)) return;
  if (session->viaRemembered) {
    // The retry takes the usual way: the remembered route stays tried.
    _log("restricted: the remembered route failed (" + code + ")");
    _forgetRemembered();
    _endRestricted();
    _publish({.mode = ConnectMode::normal});
    _scheduleRestrictedRetry(attempt, {});
    return;
  }
  if (code != "server_unreachable" && code != "internal") {
    // The error stays as the engine pipeline shows it.
    _endRestricted();
    _publish({.mode = ConnectMode::normal});
    return;
  }
  const auto count = [&] { _routes.countFailure(tlsFailure(status.errorMessage)); };
  if (session->viaCdn) {
    count();
    if (!_startFullPass(attempt)) _failRestricted();
    return;
  }
  if (session->viaTransports && _routes.transportsActive()) {
    _routes.setTransportsActive(false);
    _log("restricted: transports failed (" + code + "); the TCP walk next");
    _scheduleRestrictedRetry(attempt, {});
    return;
  }
  count();
  if (session->viaTransports) {
    if (!_startCdnNext(attempt)) _failRestricted();
    return;
  }
  RouteSet skip = session->failedPorts;
  const FailedRoute own = _failedRoute(*session);
  if (std::find(skip.begin(), skip.end(), own) == skip.end()) skip.push_back(own);
  _scheduleRestrictedRetry(attempt, std::move(skip));
}

void ConnectionController::_failRestricted() {
  const bool certificateOnly = _routes.certificateOnly();
  _log(std::string("restricted mode: nothing worked") +
       (certificateOnly ? " (TLS certificate failures only)" : ""));
  _retries.setColdPick(true);
  _endRestricted();
  _publish({.error = certificateOnly ? ConnectError::restrictedCertificate : ConnectError::restrictedFailed,
            .mode = ConnectMode::normal,
            .progress = kClear});
}

void ConnectionController::_scheduleRestrictedRetry(const AttemptRef& attempt, RouteSet skip) {
  _retries.schedulePortRetry(attempt, std::move(skip));
  // While a road runs, its end runs the retry.
  if (state().busy) return;
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life) -> asio::awaitable<void> {
              if (life.alive()) co_await self->_runPortRetry();
            }(this, _life.view()));
}

// ---- the account through the tunnel ------------------------------------------------

void ConnectionController::_verifyAfterRestricted(Session& session, const std::optional<ProxyConfig>& proxy) {
  std::weak_ptr<Session> held;
  if (_session.get() == &session) held = _session;
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life, std::weak_ptr<Session> held,
               std::optional<ProxyConfig> proxy, std::int64_t generation) -> asio::awaitable<void> {
              for (int n = 0; n < kVerifyTries; ++n) {
                if (!life.alive() || !self->mounted()) co_return;
                co_await rt::sleepFor(self->_deps.timing.restrictedVerifyDelay);
                if (!life.alive() || !self->mounted() || self->_generation != generation) co_return;
                const std::shared_ptr<Session> session = held.lock();
                if (!session || self->_session != session || self->state().vpn.state != VpnState::connected)
                  co_return;
                auto check = rt::SharedTask<bool>::start(self->_deps.executor, self->_refreshAccount(proxy));
                bool ok = false;
                try {
                  ok = co_await check.wait();
                } catch (const std::exception&) {
                  if (!life.alive()) co_return;
                  continue;
                }
                if (!life.alive()) co_return;
                if (restrictedLastResultIs<AccountUnreachable>(self->_accounts.lastAccountResult()) ||
                    restrictedLastResultIs<ProxyError>(self->_accounts.lastAccountResult()))
                  continue;
                co_await self->_signIn.afterCheck(ok, generation, check);
                co_return;
              }
              if (life.alive()) self->_log("restricted: the account is still unverified");
            }(this, _life.view(), std::move(held), proxy, _generation));
}

}  // namespace qb::app
