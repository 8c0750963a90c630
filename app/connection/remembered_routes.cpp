// The route memory of restricted mode: the one route per network that last
// carried a restricted session, tried first on the next visit.

#include "app/connection/remembered_routes.hpp"

#include <algorithm>

#include "app/connection/connect_tuning.hpp"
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
  // The range is tested on the 64-bit value before the cast, so an oversized number cannot wrap
  // into a plausible port. A missing port, 0 or 70000 gives 443; 8443 stays 8443.
  if (!port || *port < 1 || *port > 65535) return kDefaultPort;
  return static_cast<int>(*port);
}

}  // namespace

RememberedRoutes::RememberedRoutes(const ControllerContext& ctx, Parts parts)
    : _ctx(ctx),
      _routes(parts.routes),
      _pick(parts.pick),
      _launch(parts.launch),
      _restricted(parts.restricted),
      _signIn(parts.signIn),
      _fingerprints(parts.fingerprints) {}

// Callers change the memory first and then ask for the save. Without an endpoint memory there is
// nothing to write, and the call does nothing.
void RememberedRoutes::_scheduleMemorySave() const {
  if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
}

// ---- loading at the start of a connect -------------------------------------

asio::awaitable<void> RememberedRoutes::loadRemembered(const AppSettings& settings) {
  // The view is taken before the first suspension. After an await, alive() has to be asked before
  // anything else, because _ctx is itself a member of an object that may be gone.
  auto life = _ctx.life.view();
  std::string failure;
  try {
    co_await _loadRememberedRoute(settings);
    co_return;
  } catch (const std::exception& e) {
    // The text is copied out because the exception ends with its handler, while the log line is
    // written after it, once the object is known to be there.
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Loading never fails the connect: it goes on as if nothing were stored.
  if (life.alive() && _ctx.mounted())
    _ctx.log("restricted: remembered route not used (" + _ctx.deps.scrubbed(failure) + ")");
}

// Runs the stored route through a chain of checks that ends with the network probe. A refusal
// either skips the route, leaving it stored for a later connect, or forgets it. Restricted mode
// begins at the very end, so an early return leaves the connect on its normal way.
asio::awaitable<void> RememberedRoutes::_loadRememberedRoute(const AppSettings& settings) {
  EndpointMemory* memory = _pick.memoryOrNone();
  // With no restricted route stored at all, the connect is spared the proxy and fingerprint
  // lookups.
  if (!memory || !memory->hasRestricted()) co_return;
  auto life = _ctx.life.view();
  const std::optional<ProxyConfig> proxy = co_await _signIn.proxy();
  if (!life.alive() || !_ctx.mounted()) co_return;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const rt::SharedTask<NetworkFingerprint> lookup = _fingerprints.fingerprint(proxy);
  const NetworkFingerprint fingerprint = co_await lookup.wait();
  if (!life.alive() || !_ctx.mounted()) co_return;
  // The network id has to be set before the checks below: peekFlags dereferences it here, and
  // forgetRemembered uses it to find the entry to clear.
  _routes.setNetwork(fingerprint.id());
  const NetworkFlags* flags = memory->peekFlags(*_routes.networkId());
  if (!flags || !flags->restricted) co_return;
  // A copy, because flags points into the memory: forgetRemembered resets that entry, and other
  // work may change the memory during the awaits below.
  const RestrictedRoute route = *flags->restricted;

  // A fixed server that differs from the route's is a skip, not a forget: the route stays stored
  // and can serve again once the choice allows it.
  if (const auto fixed = EndpointRanker::forcedServer(settings.server); fixed && *fixed != route.serverId) {
    _ctx.log("restricted: remembered route on " + route.serverId + " skipped (" + *fixed + " chosen)");
    co_return;
  }
  if (const auto stale = _routes.staleRoute(route)) {
    _ctx.log("restricted: remembered route not used (" + *stale + ")");
    forgetRemembered();
    co_return;
  }
  // The checks before this one need no further await. A false from _rememberedAllowed needs no
  // clean-up here, as it has already forgotten the route where that was due.
  const CapabilitySet caps = co_await _launch.capabilitySet();
  if (!life.alive() || !_ctx.mounted()) co_return;
  if (!_rememberedAllowed(route, settings, caps)) co_return;

  // Stays empty for the other restricted modes, even when a proxy is set. A via-proxy route for
  // which rememberedProxy yields nothing is forgotten.
  std::optional<ProxyConfig> proxyToUse;
  if (route.mode == ConnectMode::restrictedViaProxy) {
    proxyToUse = RouteChoice::rememberedProxy(route, proxy);
    if (!proxyToUse) {
      forgetRemembered();
      co_return;
    }
  }
  // Comes last because it opens connections and can hold up the connect. It probes with the proxy
  // found now, not with the one picked for the remembered route.
  const bool answers = co_await _normalPathAnswers(settings, fingerprint, proxy);
  if (!life.alive() || !_ctx.mounted()) co_return;
  const std::string modeName(name(route.mode));
  if (answers) {
    _ctx.log("restricted: the normal path answers again; remembered " + modeName + " " + route.serverId +
             " route forgotten");
    forgetRemembered();
    co_return;
  }
  const std::string what = route.isCdn() ? "WSS CDN"
                           : route.dial.empty()
                               ? route.transport
                               : ConnectTuning::hostKind(route.dial) + ":" + std::to_string(route.port);
  _ctx.log("restricted: remembered " + modeName + " " + route.serverId + " " + what + " tried first");
  // The route handed over here is the one rememberedPick takes up later in the connect.
  _restricted.beginRestricted(route.mode, proxyToUse);
  _routes.useRemembered(route);
}

// False means "do not use it now", and the route may or may not still be stored afterwards: relay
// routes, and CDN routes under auto tuning, are erased, while those the settings or capabilities
// refuse are kept.
bool RememberedRoutes::_rememberedAllowed(const RestrictedRoute& route, const AppSettings& settings,
                                          const CapabilitySet& caps) {
  if (route.transport == "relay") {
    _ctx.log("restricted: remembered relay route forgotten");
    forgetRemembered();
    return false;
  }
  if (route.isCdn()) {
    if (settings.autoTuning) {
      forgetRemembered();
      return false;
    }
    if (!_restricted.cdnUsable(settings, caps)) {
      _ctx.log("restricted: remembered WSS CDN skipped (not allowed)");
      return false;
    }
    return true;
  }
  if (route.dial.empty()) {
    const TransportPlan plan = _launch.planFor(settings, caps);
    // An engine route that ended on TCP needs TCP, the others their lane.
    const bool held = route.transport == "tcp" ? plan.tcp : plan.holds(route.transport);
    // The plan can refuse a route only when it is narrowed. A "udp" route with narrowed set and no
    // udp lane held is skipped; with narrowed unset it passes whatever the plan holds.
    if (plan.narrowed && !held) {
      _ctx.log("restricted: remembered " + route.transport + " skipped (not allowed)");
      return false;
    }
  }
  // A route with its own dial address arrives here without a look at the transport plan.
  return true;
}

// True needs both a race winner and, when a proxy is set, a passed proxy check. The arguments are
// taken by value so that they live in the coroutine frame across the awaits.
asio::awaitable<bool> RememberedRoutes::_normalPathAnswers(AppSettings settings,
                                                           NetworkFingerprint fingerprint,
                                                           std::optional<ProxyConfig> proxy) {
  auto life = _ctx.life.view();
  const MillisTime now = _ctx.now();
  const int port = _pick.firstPort(settings, fingerprint, now);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  std::vector<Candidate> candidates =
      EndpointRanker::rank(settings.server, fingerprint.id(), memory ? *memory : kNoMemory, now, port,
                           _pick.registryFor(settings.server));
  // Ranking comes first, so the cut keeps the best: five candidates become three, two stay two.
  if (candidates.size() > kNormalPathCandidates) candidates.resize(kNormalPathCandidates);

  // The proxy check runs beside the race.
  std::optional<rt::SharedTask<ProxyCheck>> check;
  if (proxy) {
    // The check owns its copy of the checker: it may outlive this step.
    auto run = [](ProxyChecker checker, ProxyConfig through) -> asio::awaitable<ProxyCheck> {
      // Checker and proxy come in as parameters, not captures: parameters are kept in the
      // coroutine's own frame, while captures would live in the lambda object, which ends with
      // this block.
      co_return co_await checker(std::move(through));
    };
    check = rt::SharedTask<ProxyCheck>::start(_ctx.deps.executor, run(_ctx.deps.proxyChecker, *proxy));
  }
  RaceOptions options;
  options.timeout = kNormalPathTimeout;
  options.proxy = proxy;
  RaceClockFn clock = startRaceClock();
  const RaceResult race =
      co_await EndpointRace::run(std::move(candidates), _ctx.deps.route.endpointConnect, clock, options);
  bool proxyOk = true;
  if (check) {
    try {
      proxyOk = co_await check->wait() == ProxyCheck::ok;
    } catch (const std::exception&) {
      // A check that throws counts as a proxy that does not work, so the remembered route stays in
      // play.
      proxyOk = false;
    }
  }
  // The caller tests the life again before reading the answer, so this false is not taken for a
  // verdict on the normal path.
  if (!life.alive() || !_ctx.mounted()) co_return false;
  // Lost races are learned too, as this comes before the winner is looked at.
  _pick.learnRace(fingerprint.id(), race, _ctx.now(), false);
  co_return race.winner.has_value() && proxyOk;
}

// ---- trying and forgetting
// ---------------------------------------------------

asio::awaitable<std::optional<PortPick>> RememberedRoutes::rememberedPick(AppSettings settings,
                                                                          std::optional<ProxyConfig> proxy,
                                                                          NetworkFingerprint fingerprint) {
  if (!_routes.rememberedRoute()) co_return std::nullopt;
  const RestrictedRoute route = *_routes.rememberedRoute();
  // CDN routes and routes without a dial address are handed to the restricted mode's own picks,
  // and give no pick when a proxy is set. A route with a dial address is raced here, through the
  // proxy if there is one.
  if (route.isCdn()) {
    if (proxy) co_return std::nullopt;
    co_return co_await _restricted.cdnPick(settings, proxy, fingerprint, route.serverId);
  }
  if (route.dial.empty()) {
    if (proxy) co_return std::nullopt;
    co_return co_await _restricted.transportPick(settings, proxy, fingerprint, route.serverId);
  }
  Stopwatch began;
  auto life = _ctx.life.view();
  const std::vector<ServerEndpoint> registry = _pick.registryFor(settings.server);
  const auto endpoint = std::find_if(registry.begin(), registry.end(), [&](const ServerEndpoint& e) {
    return e.serverId == route.serverId && e.dial == route.dial;
  });
  // The stored address must still be in the current registry; one no longer listed, or listed as a
  // relay, gives no pick.
  if (endpoint == registry.end() || endpoint->kind == EndpointKind::relay) co_return std::nullopt;

  RaceOptions options;
  options.timeout = kRememberedTimeout;
  options.budget = kRememberedBudget;
  options.proxy = proxy;
  RaceClockFn clock = _pick.newClock();
  std::vector<Candidate> only{Candidate{*endpoint, route.port, 0}};
  const RaceResult race =
      co_await EndpointRace::run(std::move(only), _ctx.deps.route.endpointConnect, clock, options);
  if (!life.alive() || !_ctx.mounted()) co_return std::nullopt;
  _pick.learnRace(fingerprint.id(), race, _ctx.now(), true);
  // A lost race yields no pick but does not erase the route here.
  if (!race.winner) co_return std::nullopt;

  // The remembered port leads and is not repeated: with 8443 remembered and 443, 8443, 80 allowed,
  // the order is 8443, 443, 80.
  std::vector<int> ports{route.port};
  for (int port : settings.allowedPorts())
    if (port != route.port) ports.push_back(port);
  const MillisTime now = _ctx.now();
  const std::string net = fingerprint.id();
  const ServerChoice choice = settings.server;
  // Holds copies of its inputs, so it does not lean on this coroutine's frame; this is a bare
  // pointer and needs the object alive. The memory is fetched at each call, while the time stays
  // fixed at now.
  RestrictedMode::PortRank rank = [this, net, now, choice, registry](int port) {
    static const EndpointMemory kNoMemory;
    const EndpointMemory* memory = _pick.memoryOrNone();
    return EndpointRanker::rank(choice, net, memory ? *memory : kNoMemory, now, port, registry);
  };
  // Named: g++ 12 mishandles some temporaries inside a coroutine's return.
  const std::string lane = "direct";
  ServerLatencies latencies = _pick.latenciesOf(race.attempts);
  co_return _restricted.walkPick(*race.winner, race.elapsed, lane, began, ports, rank, std::move(latencies));
}

// Clears two places: the stored entry of the current network, and the route held for this connect.
// The second is dropped even when there is no memory or network id.
void RememberedRoutes::forgetRemembered() {
  EndpointMemory* memory = _pick.memoryOrNone();
  const std::optional<std::string>& net = _routes.networkId();
  if (memory && net) {
    // Peeking first means a network with no stored route causes no change and no save.
    const NetworkFlags* flags = memory->peekFlags(*net);
    if (flags && flags->restricted) {
      memory->flags(*net).restricted.reset();
      _scheduleMemorySave();
    }
  }
  _routes.dropRemembered();
}

// ---- remembering a route that worked
// -----------------------------------------

void RememberedRoutes::rememberRestricted(Session& session, const VpnStatus& status) {
  const std::optional<std::string> net = _routes.networkId();
  if (!net || !isRestricted(session.mode)) return;
  if (session.viaCdn || status.transport == "cdnws") {
    _rememberCdn(session, status, *net);
    return;
  }
  // Set before the early return below, so the session is marked even when nothing gets stored.
  // With no transport in the status, the route is recorded as "tcp".
  session.routeNew = !status.transport;
  const std::string transport = status.transport.value_or("tcp");
  const std::optional<Candidate>& winner = session.winner;
  // A status without a server id counts as a match. If the status names another server than the
  // race winner, the winner's address must not be stored under that server.
  const bool winnerMatches = winner && (!status.serverId || *status.serverId == winner->endpoint.serverId);
  const std::optional<std::string> serverId = status.serverId ? status.serverId
                                              : winner        ? std::optional(winner->endpoint.serverId)
                                                              : std::nullopt;
  EndpointMemory* memory = _pick.memoryOrNone();
  if (!serverId || serverId->empty() || !memory) return;

  RestrictedRoute route;
  route.mode = session.mode;
  route.serverId = *serverId;
  // In the other cases dial stays empty, which is how loading and picking later recognise a route
  // to be left to the engine's transports.
  if (transport == "tcp" && !session.viaTransports && winnerMatches) route.dial = winner->endpoint.dial;
  // For udp the reported port wins: rudpPort 5000 with entry port 443 stores 5000. An out-of-range
  // rudpPort falls to 443, not to the entry port.
  route.port =
      transport == "udp" && status.rudpPort ? routePort(status.rudpPort) : routePort(session.entry.port);
  route.transport = transport;
  if (session.mode == ConnectMode::restrictedViaProxy) route.proxy = session.proxyText;
  route.at = _ctx.now();
  memory->flags(*net).restricted = route;
  _scheduleMemorySave();
  const std::string dial = route.dial.empty() ? "" : ConnectTuning::hostKind(route.dial) + ":";
  _ctx.log("restricted: remembered " + std::string(name(route.mode)) + " " + route.serverId + " " + dial +
           std::to_string(route.port) + " (" + transport + ")");
}

// Without a CDN host in the status nothing is stored, and routeNew stays true. The server id comes
// from the status first, then from the race winner.
void RememberedRoutes::_rememberCdn(Session& session, const VpnStatus& status, const std::string& networkId) {
  session.routeNew = !status.cdnHost;
  std::optional<std::string> serverId = status.serverId;
  if (!serverId && session.winner) serverId = session.winner->endpoint.serverId;
  EndpointMemory* memory = _pick.memoryOrNone();
  if (!status.cdnHost || !serverId || serverId->empty() || !memory) return;
  RestrictedRoute route;
  route.mode = session.mode;
  route.serverId = *serverId;
  route.port = routePort(status.cdnPort);
  route.transport = "cdnws";
  route.cdnHost = status.cdnHost;
  route.cdnEdge = status.cdnEdge;
  route.at = _ctx.now();
  memory->flags(networkId).restricted = route;
  _scheduleMemorySave();
  _ctx.log("restricted: remembered WSS CDN " + route.serverId + " port " + std::to_string(route.port) +
           (route.cdnEdge ? " via an edge address" : ""));
}

std::optional<CdnRoute> RememberedRoutes::rememberedCdnRoute() const { return _routes.rememberedCdnRoute(); }

}  // namespace qb::app
