// The route memory of restricted mode: the one route per network that last
// carried a restricted session, tried first on the next visit; the start of
// restricted mode when the user turned TCP off; and the WSS CDN lane.

#include <algorithm>

#include "app/connection/connection_controller.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The usual way answers again when one of the best endpoints connects
// this fast.
constexpr std::size_t kNormalPathCandidates = 3;
constexpr auto kNormalPathTimeout = std::chrono::milliseconds(1200);
// A remembered walk route races only itself.
constexpr auto kRememberedTimeout = std::chrono::seconds(3);
constexpr auto kRememberedBudget = std::chrono::seconds(8);
constexpr int kDefaultPort = 443;

// A port the route may keep: a store or a status may hold anything.
int routePort(std::optional<std::int64_t> port) {
  if (!port || *port < 1 || *port > 65535) return kDefaultPort;
  return static_cast<int>(*port);
}

// The server's candidates first, then the others, each group in rank order.
void serverFirst(std::vector<Candidate>& list, const std::optional<std::string>& serverId) {
  if (!serverId) return;
  std::stable_partition(list.begin(), list.end(),
                        [&](const Candidate& c) { return c.endpoint.serverId == *serverId; });
}

}  // namespace

// ---- loading at the start of a connect -------------------------------------

asio::awaitable<void> ConnectionController::_loadRemembered(const AppSettings& settings) {
  auto life = _life.view();
  std::string failure;
  try {
    co_await _loadRememberedRoute(settings);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Loading never fails the connect: it goes on as if nothing were stored.
  if (life.alive() && mounted())
    _log("restricted: remembered route not used (" + _deps.scrubbed(failure) + ")");
}

asio::awaitable<void> ConnectionController::_loadRememberedRoute(const AppSettings& settings) {
  EndpointMemory* memory = _road._memoryOrNone();
  if (!memory || !memory->hasRestricted()) co_return;
  auto life = _life.view();
  const std::optional<ProxyConfig> proxy = co_await _proxy();
  if (!life.alive() || !mounted()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprint(proxy);
  const NetworkFingerprint fingerprint = co_await lookup.wait();
  if (!life.alive() || !mounted()) co_return;
  _routes.setNetwork(fingerprint.id());
  const NetworkFlags* flags = memory->peekFlags(*_routes.networkId());
  if (!flags || !flags->restricted) co_return;
  const RestrictedRoute route = *flags->restricted;

  if (const auto fixed = EndpointRanker::forcedServer(settings.server); fixed && *fixed != route.serverId) {
    _log("restricted: remembered route on " + route.serverId + " skipped (" + *fixed + " chosen)");
    co_return;
  }
  if (const auto stale = _routes.staleRoute(route)) {
    _log("restricted: remembered route not used (" + *stale + ")");
    _forgetRemembered();
    co_return;
  }
  const CapabilitySet caps = co_await _road._capabilities();
  if (!life.alive() || !mounted()) co_return;
  if (!_rememberedAllowed(route, settings, caps)) co_return;

  std::optional<ProxyConfig> proxyToUse;
  if (route.mode == ConnectMode::restrictedViaProxy) {
    proxyToUse = RouteChoice::rememberedProxy(route, proxy);
    if (!proxyToUse) {
      _forgetRemembered();
      co_return;
    }
  }
  const bool answers = co_await _normalPathAnswers(settings, fingerprint, proxy);
  if (!life.alive() || !mounted()) co_return;
  const std::string modeName(name(route.mode));
  if (answers) {
    _log("restricted: the normal path answers again; remembered " + modeName + " " + route.serverId +
         " route forgotten");
    _forgetRemembered();
    co_return;
  }
  const std::string what = route.isCdn() ? "WSS CDN"
                           : route.dial.empty()
                               ? route.transport
                               : ConnectTuning::_hostKind(route.dial) + ":" + std::to_string(route.port);
  _log("restricted: remembered " + modeName + " " + route.serverId + " " + what + " tried first");
  _beginRestricted(route.mode, proxyToUse);
  _routes.useRemembered(route);
}

bool ConnectionController::_rememberedAllowed(const RestrictedRoute& route, const AppSettings& settings,
                                              const CapabilitySet& caps) {
  if (route.transport == "relay") {
    _log("restricted: remembered relay route forgotten");
    _forgetRemembered();
    return false;
  }
  if (route.isCdn()) {
    if (settings.autoTuning) {
      _forgetRemembered();
      return false;
    }
    if (!_cdnUsable(settings, caps)) {
      _log("restricted: remembered WSS CDN skipped (not allowed)");
      return false;
    }
    return true;
  }
  if (route.dial.empty()) {
    const TransportPlan plan = _road._planFor(settings, caps);
    // An engine route that ended on TCP needs TCP, the others their lane.
    const bool held = route.transport == "tcp" ? plan.tcp : plan.holds(route.transport);
    if (plan.narrowed && !held) {
      _log("restricted: remembered " + route.transport + " skipped (not allowed)");
      return false;
    }
  }
  return true;
}

asio::awaitable<bool> ConnectionController::_normalPathAnswers(AppSettings settings,
                                                               NetworkFingerprint fingerprint,
                                                               std::optional<ProxyConfig> proxy) {
  auto life = _life.view();
  const MillisTime now = _now();
  const int port = _road._firstPort(settings, fingerprint, now);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  std::vector<Candidate> candidates =
      EndpointRanker::rank(settings.server, fingerprint.id(), memory ? *memory : kNoMemory, now, port,
                           _road._registryFor(settings.server));
  if (candidates.size() > kNormalPathCandidates) candidates.resize(kNormalPathCandidates);

  // The proxy check runs beside the race.
  std::optional<rt::SharedTask<ProxyCheck>> check;
  if (proxy) {
    // The check owns its copy of the checker: it may outlive this step.
    auto run = [](ProxyChecker checker, ProxyConfig through) -> asio::awaitable<ProxyCheck> {
      co_return co_await checker(std::move(through));
    };
    check = rt::SharedTask<ProxyCheck>::start(_deps.executor, run(_checker(), *proxy));
  }
  RaceOptions options;
  options.timeout = kNormalPathTimeout;
  options.proxy = proxy;
  RaceClockFn clock = startRaceClock();
  const RaceResult race =
      co_await EndpointRace::run(std::move(candidates), _deps.route.endpointConnect, clock, options);
  bool proxyOk = true;
  if (check) {
    try {
      proxyOk = co_await check->wait() == ProxyCheck::ok;
    } catch (const std::exception&) {
      proxyOk = false;
    }
  }
  if (!life.alive() || !mounted()) co_return false;
  _road._learnRace(fingerprint.id(), race, _now(), false);
  co_return race.winner.has_value() && proxyOk;
}

// ---- trying and forgetting ---------------------------------------------------

asio::awaitable<std::optional<PortPick>> ConnectionController::_rememberedPick(
    AppSettings settings, std::optional<ProxyConfig> proxy, NetworkFingerprint fingerprint) {
  if (!_routes.rememberedRoute()) co_return std::nullopt;
  const RestrictedRoute route = *_routes.rememberedRoute();
  if (route.isCdn()) {
    if (proxy) co_return std::nullopt;
    co_return co_await _cdnPick(settings, proxy, fingerprint, route.serverId);
  }
  if (route.dial.empty()) {
    if (proxy) co_return std::nullopt;
    co_return co_await _transportPick(settings, proxy, fingerprint, route.serverId);
  }
  Stopwatch began;
  auto life = _life.view();
  const std::vector<ServerEndpoint> registry = _road._registryFor(settings.server);
  const auto endpoint = std::find_if(registry.begin(), registry.end(), [&](const ServerEndpoint& e) {
    return e.serverId == route.serverId && e.dial == route.dial;
  });
  if (endpoint == registry.end() || endpoint->kind == EndpointKind::relay) co_return std::nullopt;

  RaceOptions options;
  options.timeout = kRememberedTimeout;
  options.budget = kRememberedBudget;
  options.proxy = proxy;
  RaceClockFn clock = _road._newClock();
  std::vector<Candidate> only{Candidate{*endpoint, route.port, 0}};
  const RaceResult race =
      co_await EndpointRace::run(std::move(only), _deps.route.endpointConnect, clock, options);
  if (!life.alive() || !mounted()) co_return std::nullopt;
  _road._learnRace(fingerprint.id(), race, _now(), true);
  if (!race.winner) co_return std::nullopt;

  std::vector<int> ports{route.port};
  for (int port : settings.allowedPorts())
    if (port != route.port) ports.push_back(port);
  const MillisTime now = _now();
  const std::string net = fingerprint.id();
  const ServerChoice choice = settings.server;
  PortRank rank = [this, net, now, choice, registry](int port) {
    static const EndpointMemory kNoMemory;
    const EndpointMemory* memory = _road._memoryOrNone();
    return EndpointRanker::rank(choice, net, memory ? *memory : kNoMemory, now, port, registry);
  };
  // Named: g++ 12 mishandles some temporaries inside a coroutine's return.
  const std::string lane = "direct";
  ServerLatencies latencies = _road._latenciesOf(race.attempts);
  co_return _walkPick(*race.winner, race.elapsed, lane, began, ports, rank, std::move(latencies));
}

void ConnectionController::_forgetRemembered() {
  EndpointMemory* memory = _road._memoryOrNone();
  const std::optional<std::string>& net = _routes.networkId();
  if (memory && net) {
    const NetworkFlags* flags = memory->peekFlags(*net);
    if (flags && flags->restricted) {
      memory->flags(*net).restricted.reset();
      _scheduleMemorySave();
    }
  }
  _routes.dropRemembered();
}

// ---- remembering a route that worked -----------------------------------------

void ConnectionController::_rememberRestricted(Session& session, const VpnStatus& status) {
  const std::optional<std::string> net = _routes.networkId();
  if (!net || !isRestricted(session.mode)) return;
  if (session.viaCdn || status.transport == "cdnws") {
    _rememberCdn(session, status, *net);
    return;
  }
  session.routeNew = !status.transport;
  const std::string transport = status.transport.value_or("tcp");
  const std::optional<Candidate>& winner = session.winner;
  const bool winnerMatches = winner && (!status.serverId || *status.serverId == winner->endpoint.serverId);
  const std::optional<std::string> serverId = status.serverId ? status.serverId
                                              : winner        ? std::optional(winner->endpoint.serverId)
                                                              : std::nullopt;
  EndpointMemory* memory = _road._memoryOrNone();
  if (!serverId || serverId->empty() || !memory) return;

  RestrictedRoute route;
  route.mode = session.mode;
  route.serverId = *serverId;
  if (transport == "tcp" && !session.viaTransports && winnerMatches) route.dial = winner->endpoint.dial;
  route.port =
      transport == "udp" && status.rudpPort ? routePort(status.rudpPort) : routePort(session.entry.port);
  route.transport = transport;
  if (session.mode == ConnectMode::restrictedViaProxy) route.proxy = session.proxyText;
  route.at = _now();
  memory->flags(*net).restricted = route;
  _scheduleMemorySave();
  const std::string dial = route.dial.empty() ? "" : ConnectTuning::_hostKind(route.dial) + ":";
  _log("restricted: remembered " + std::string(name(route.mode)) + " " + route.serverId + " " + dial +
       std::to_string(route.port) + " (" + transport + ")");
}

void ConnectionController::_rememberCdn(Session& session, const VpnStatus& status,
                                        const std::string& networkId) {
  session.routeNew = !status.cdnHost;
  std::optional<std::string> serverId = status.serverId;
  if (!serverId && session.winner) serverId = session.winner->endpoint.serverId;
  EndpointMemory* memory = _road._memoryOrNone();
  if (!status.cdnHost || !serverId || serverId->empty() || !memory) return;
  RestrictedRoute route;
  route.mode = session.mode;
  route.serverId = *serverId;
  route.port = routePort(status.cdnPort);
  route.transport = "cdnws";
  route.cdnHost = status.cdnHost;
  route.cdnEdge = status.cdnEdge;
  route.at = _now();
  memory->flags(networkId).restricted = route;
  _scheduleMemorySave();
  _log("restricted: remembered WSS CDN " + route.serverId + " port " + std::to_string(route.port) +
       (route.cdnEdge ? " via an edge address" : ""));
}

std::optional<CdnRoute> ConnectionController::_rememberedCdnRoute() const {
  return _routes.rememberedCdnRoute();
}

// ---- the TCP-off start -------------------------------------------------------

asio::awaitable<bool> ConnectionController::_startTcpOff(const AppSettings& settings) {
  auto life = _life.view();
  const CapabilitySet caps = co_await _road._capabilities();
  if (!life.alive() || !mounted()) co_return false;
  const TransportPlan plan = _road._planFor(settings, caps);
  const std::optional<ProxyConfig> proxy = co_await _proxy();
  if (!life.alive() || !mounted()) co_return false;
  const bool cdnOnly = plan.lanes.empty() && plan.cdnUsable && !proxy;
  if (!plan.tcp && (!plan.lanes.empty() || cdnOnly) && !proxy) {
    std::vector<std::string> ways = plan.lanes;
    if (plan.cdnUsable) ways.emplace_back("WSS CDN");
    std::string line = "transports: TCP off, straight to ";
    for (std::size_t i = 0; i < ways.size(); ++i) line += (i ? ", " : "") + ways[i];
    _log(line);
    _beginRestricted(ConnectMode::restricted, std::nullopt);
    _routes.beginTcpOff();
    co_return true;
  }
  if (plan.tcp) co_return true;
  _log(std::string("transports: none usable (") + (plan.lanes.empty() ? "engine" : "proxy") + ")");
  _publish({.error = ConnectError::noTransport});
  co_return false;
}

// ---- the WSS CDN lane --------------------------------------------------------

bool ConnectionController::_cdnChosen(const AppSettings& settings) const {
  if (settings.autoTuning || !settings.manualWssCdn) return false;
  const auto& account = state().account;
  return account && account->hasFeature("wss_cdn");
}

bool ConnectionController::_cdnUsable(const AppSettings& settings, const CapabilitySet& caps) const {
  if (!caps.contains("transport.cdnws")) return false;
  // The directory's first read only fills its cache.
  const auto& dir = const_cast<ConnectionController*>(this)->_dir();
  if (!dir || !dir->hasCdn()) return false;
  return settings.autoTuning || _cdnChosen(settings);
}

asio::awaitable<std::optional<PortPick>> ConnectionController::_cdnPick(AppSettings settings,
                                                                        std::optional<ProxyConfig> proxy,
                                                                        NetworkFingerprint fingerprint,
                                                                        std::optional<std::string> serverId) {
  if (proxy || _routes.cdnTried()) co_return std::nullopt;
  auto life = _life.view();
  const CapabilitySet caps = co_await _road._capabilities();
  if (!life.alive() || !mounted()) co_return std::nullopt;
  if (!_cdnUsable(settings, caps)) {
    _log("WSS CDN: not available here");
    co_return std::nullopt;
  }
  _routes.markCdnTried();
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  std::vector<Candidate> list =
      EndpointRanker::rank(settings.server, fingerprint.id(), memory ? *memory : kNoMemory, _now(),
                           kDefaultPort, _road._registryFor(settings.server));
  serverFirst(list, serverId);
  if (const auto fixed = EndpointRanker::forcedServer(settings.server))
    std::erase_if(list, [&](const Candidate& c) { return c.endpoint.serverId != *fixed; });
  if (list.empty()) co_return std::nullopt;
  _log("WSS CDN: the last option");
  PortPick pick;
  pick.winner = list.front();
  pick.port = kDefaultPort;
  pick.candidates = std::move(list);
  pick.latencies = _road._latenciesOf({});
  pick.lane = "cdn";
  pick.viaCdn = true;
  co_return pick;
}

bool ConnectionController::_startCdnNext(const AttemptRef& attempt) {
  if (!_mayDispatch(attempt) || _routes.cdnTried() || _routes.restrictedProxy()) return false;
  const AppSettings settings = _settings().load();
  if (!_cdnUsable(settings, _road.capabilities().value_or(CapabilitySet{}))) return false;
  _log("restricted: the engine transports failed; WSS CDN next");
  _routes.setCdnNext();
  _scheduleRestrictedRetry(attempt, {});
  return true;
}

bool ConnectionController::_startFullPass(const AttemptRef& attempt) {
  if (!_mayDispatch(attempt) || !_routes.fullPassAllowed() || _routes.fullPassDone() ||
      _routes.restrictedProxy())
    return false;
  _beginFullPass();
  _routes.startFullPass();
  _scheduleRestrictedRetry(attempt, {});
  return true;
}

void ConnectionController::_beginFullPass() {
  _log("restricted: the other methods failed too; the engine transports again, every address");
  // The engine-transport pick may run once more.
  _routes.beginFullPass();
}

}  // namespace qb::app
