// Restricted mode: the offer when the usual way finds no server, and the
// stage machine that walks every allowed TCP port, then the engine's own
// transports, the WSS CDN lane and a last full pass, before it gives up.
// Each pass is one run of the connect road; an engine failure moves the
// walk on through the pending port retry. Also the TCP-off start and the WSS
// CDN lane, the stages a restricted run reaches last.

#include "app/connection/restricted_mode.hpp"

#include <algorithm>
#include <cctype>

#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/reach/restricted_walk.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// Past this many failed restricted sessions the walk offers no TCP port.
constexpr int kTcpFailureLimit = 6;
// Each try in verifyAfterRestricted is preceded by a wait, so the check gives up only after four
// delays and four unanswered checks.
constexpr int kVerifyTries = 4;
constexpr int kCdnPort = 443;

// Stands in for a road when connectRestricted finds no offer: that method is not a coroutine and
// must still return something its caller can await.
asio::awaitable<void> noRestrictedRoad() { co_return; }

std::string hostPort(const ProxyConfig& proxy) { return proxy.host() + ":" + std::to_string(proxy.port()); }

// "TLS", "Tls: handshake" and "tls" alike.
bool tlsFailure(const std::optional<std::string>& message) {
  // A message of fewer than three characters cannot hold the prefix, so it counts as no TLS
  // failure, as does a missing one.
  if (!message || message->size() < 3) return false;
  std::string head = message->substr(0, 3);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char may hold in non-ASCII text.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "tls";
}

// The separator goes in front of a part once something has been written, so "dns" and "icmp" give
// "dns, icmp" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// The cast truncates, so 1.9 ms is logged as 1 ms.
std::int64_t restrictedWholeMs(RaceDuration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The watch is created here and copied into the returned function, so time counts from this call
// and not from the first reading.
RaceClockFn clockOf(const std::function<Stopwatch()>& stopwatch) {
  const Stopwatch watch = stopwatch ? stopwatch() : Stopwatch();
  return [watch] { return watch.elapsed(); };
}

template <class Kind>
bool restrictedLastResultIs(const std::optional<LoginResult>& result) {
  return result && std::holds_alternative<Kind>(*result);
}

// The TCP port a session failed on, which the next pass skips.
FailedRoute ownRoute(const Session& session) {
  // A session entry without a port counts as 443, so there is always a port to skip.
  return FailedRoute{static_cast<int>(session.entry.port.value_or(443))};
}

// The server's candidates first, then the others, each group in rank order.
void serverFirst(std::vector<Candidate>& list, const std::optional<std::string>& serverId) {
  if (!serverId) return;
  // The partition has to be stable, or the rank order inside each group would be lost. With b
  // preferred, a1 b1 a2 b2 becomes b1 b2 a1 a2.
  std::stable_partition(list.begin(), list.end(),
                        [&](const Candidate& c) { return c.endpoint.serverId == *serverId; });
}

}  // namespace

RestrictedMode::RestrictedMode(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _routes(parts.routes),
      _road(parts.road),
      _pick(parts.pick),
      _launch(parts.launch),
      _retries(parts.retries),
      _accounts(parts.accounts),
      _signIn(parts.signIn),
      _fingerprints(parts.fingerprints),
      _directories(parts.directories),
      _hooks(std::move(hooks)) {}

Stopwatch RestrictedMode::_stopwatch() const {
  return _ctx.deps.tuning.stopwatch ? _ctx.deps.tuning.stopwatch() : Stopwatch();
}

// ---- offer, accept, decline -------------------------------------------------

asio::awaitable<bool> RestrictedMode::offerRestricted(std::int64_t generation,
                                                      std::optional<ProxyConfig> proxy, std::string source,
                                                      bool accountUnverified) {
  // A proxy that wants a sign-in is the user's to fix, not a blocked network.
  if (!accountUnverified && restrictedLastResultIs<ProxyError>(_accounts.lastAccountResult()))
    co_return false;
  // With a verified account the servers are taken as blocked without probing. Only an unverified
  // account leaves open whether there is internet at all.
  bool serversBlocked = !accountUnverified;
  // The probe is left out when a proxy is given, so an unverified account behind a proxy keeps
  // serversBlocked false and is shown noInternet below.
  if (!proxy && !serversBlocked) {
    const auto life = _ctx.life.view();
    const BaselineProbe probe = _ctx.deps.route.baseline;
    // Without a configured probe the baseline counts as failed, which leads to noInternet and not
    // to noServerReachable.
    const Baseline baseline = probe ? co_await probe() : Baseline::failed;
    // The probe suspends, so the object may be gone or a newer attempt running. Life is tested
    // first because the other two tests read members. An overtaken run returns true and publishes
    // nothing over the newer state.
    if (!life.alive() || !_ctx.mounted() || _ctx.generation() != generation) co_return true;
    if (baseline == Baseline::captivePortal) {
      _road.offerCaptive();
      co_return true;
    }
    serversBlocked = baseline == Baseline::reachable;
  }
  // Repeated for the path that skipped the probe and so has not been checked yet.
  if (!_ctx.mounted() || _ctx.generation() != generation) co_return true;
  const ConnectMode mode = proxy ? ConnectMode::restrictedViaProxy : ConnectMode::restricted;
  // The offer carries the proxy only as host:port text for display. The full proxy is handed over
  // beside it, and connectRestricted reads it back through offerProxy.
  _routes.makeOffer(
      RestrictedOffer{mode, proxy ? std::optional(hostPort(*proxy)) : std::nullopt, serversBlocked}, proxy);
  _log("restricted mode offered: " + std::string(name(mode)) + (proxy ? " via " + source + " proxy" : "") +
       (serversBlocked ? " (servers blocked)" : ""));
  _ctx.publish({.error = serversBlocked ? ConnectError::noServerReachable : ConnectError::noInternet,
                .offer = *_routes.offer()});
  co_return true;
}

// Not a coroutine: the offer is taken now, and the caller receives the road.
asio::awaitable<void> RestrictedMode::connectRestricted() {
  if (!_routes.offer()) return noRestrictedRoad();
  // Pending retries go first, so that none of them starts a road beside the one begun here.
  _retries.cancelRetries();
  _routes.acceptOffer();
  // The offer and its proxy are read after acceptOffer, so accepting must leave both readable.
  beginRestricted(_routes.offer()->mode, _routes.offerProxy());
  return _ctx.road(_hooks.newAttempt(), {});
}

void RestrictedMode::declineRestricted() {
  const ConnectionViewState& view = _ctx.view();
  // Copied before dropOffer, because the captive decision below still needs its mode. The view's
  // offer serves when the route choice no longer holds one.
  const std::optional<RestrictedOffer> offer = _routes.offer() ? _routes.offer() : view.offer;
  const bool captive = offer && offer->mode == ConnectMode::restrictedCaptivePortal;
  _routes.dropOffer();
  // With neither an offer nor the noInternet error on show there is nothing to take back, and
  // publishing would wipe an unrelated error.
  if (!_ctx.view().offer && _ctx.view().error != ConnectError::noInternet) return;
  // Declining does not remove a captive portal, so its error comes back. After any other offer the
  // error is cleared as well.
  if (captive) {
    _ctx.publish({.error = ConnectError::captivePortal, .offer = kClear});
  } else {
    _ctx.publish({.error = kClear, .offer = kClear});
  }
}

// ---- begin and end ------------------------------------------------------------

void RestrictedMode::beginRestricted(ConnectMode mode, std::optional<ProxyConfig> proxy) {
  _routes.begin(mode, std::move(proxy));
}

void RestrictedMode::endRestricted(bool connected) { _routes.end(connected); }

// ---- the stage machine ----------------------------------------------------------

asio::awaitable<Restricted> RestrictedMode::connectRestricted(const AppSettings& settingsIn,
                                                              AttemptRef attempt, RouteSet skip) {
  // The parameter is a reference and the coroutine suspends many times, so it works on its own
  // copy from here on.
  const AppSettings settings = settingsIn;
  const std::int64_t generation = _ctx.generation();
  const auto life = _ctx.life.view();
  // Asked after the awaits below, before state is changed or published. The life test comes first,
  // since the other two go through members that may be gone.
  const auto stale = [&] {
    return !life.alive() || _ctx.generation() != generation || !_ctx.mayDispatch(attempt);
  };

  // The credentials.
  const std::optional<Credentials> credentials = co_await _signIn.storedCredentials();
  if (stale()) co_return Restricted::stopped;
  if (!credentials) {
    // Restricted mode is ended before the error is published, so a later connect does not continue
    // a walk that has no sign-in.
    endRestricted();
    _ctx.publish({.error = ConnectError::invalidCredentials});
    co_return Restricted::stopped;
  }
  // The network, and the key the route will be remembered under.
  const std::optional<ProxyConfig> proxy =
      _routes.mode() == ConnectMode::restrictedViaProxy ? _routes.restrictedProxy() : std::nullopt;
  // The task is kept besides its value: the ranking below uses the value, while the launch is
  // given the task itself.
  rt::SharedTask<NetworkFingerprint> fingerprint = _fingerprints.fingerprint(proxy);
  const NetworkFingerprint fp = co_await fingerprint.wait();
  if (stale()) co_return Restricted::stopped;
  // The network is set once per walk, so later passes file their route under the same id. It comes
  // from the fingerprint through the sign-in's proxy, which can differ from the proxy restricted
  // mode runs through.
  if (!_routes.networkId()) {
    const std::optional<ProxyConfig> manual = co_await _signIn.proxy();
    if (stale()) co_return Restricted::stopped;
    rt::SharedTask<NetworkFingerprint> plain = _fingerprints.fingerprint(manual);
    const NetworkFingerprint plainFp = co_await plain.wait();
    if (stale()) co_return Restricted::stopped;
    // Tested again because two awaits lie between the first test and this line, and an id set
    // meanwhile must stand.
    if (!_routes.networkId()) _routes.setNetwork(plainFp.id());
  }
  // The stage of this pass.
  std::optional<PortPick> pick = co_await _captiveTransports(settings, proxy, fp);
  if (stale()) co_return Restricted::stopped;
  // This wins over the other stages, and it replaces whatever the captive step picked.
  // startCdnNext sets the flag after the engine transports have failed.
  if (_routes.cdnNext()) {
    pick = co_await cdnPick(settings, proxy, fp);
  } else if (_routes.fullPassStarted()) {
    // Reached on the pass that _startFullPass scheduled. _beginFullPass has already let the
    // transports run again, otherwise this pick would return none at once.
    pick = co_await transportPick(settings, proxy, fp);
  } else if (!pick && !_routes.tcpOffRoute()) {
    // A TCP-off route enters neither branch. Its pick stays empty and the first fallback below
    // goes to the engine transports.
    if (_routes.rememberedRoute()) {
      pick = co_await _hooks.rememberedPick(settings, proxy, fp);
    } else {
      pick = co_await restrictedPick(settings, proxy, fp, skip);
    }
  }
  if (stale()) co_return Restricted::stopped;
  // Called only after cdnNext and fullPassStarted have been read for this pass, and only while the
  // run is still current.
  _routes.passTaken();
  // A remembered route that found nothing: the usual way.
  if (_routes.rememberedRoute() && !pick) {
    // The test is for a missing pick, not for none(): a remembered pick that exists but is not
    // ok() goes on to the stages below. fallThrough tells the caller to continue in normal mode.
    _log("restricted: the remembered route failed");
    _hooks.forgetRemembered();
    endRestricted();
    _ctx.publish({.mode = ConnectMode::normal});
    co_return Restricted::fallThrough;
  }
  // Nothing answered: the next stages in order.
  const auto none = [&] { return !pick || !pick->ok(); };
  if (none()) {
    // The fallbacks need no order flags of their own: transportPick and cdnPick each return none
    // once tried or when a proxy is in use, so a repeated pass moves straight on.
    pick = co_await transportPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none()) {
    pick = co_await cdnPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none() && _routes.fullPassAllowed() && !_routes.fullPassDone()) {
    // Must come before the pick, which refuses while the transports are still marked as tried.
    _beginFullPass();
    pick = co_await transportPick(settings, proxy, fp);
    if (stale()) co_return Restricted::stopped;
  }
  if (none()) {
    _failRestricted();
    co_return Restricted::stopped;
  }
  // Shown and launched.
  if (pick->viaCdn) {
    // The CDN has no server and port to show, so the progress carries only its flag. Otherwise the
    // walk's last progress line is cleared.
    _ctx.publish({.latencies = pick->latencies, .progress = RestrictedProgress{"", 0, true}});
  } else {
    _ctx.publish({.latencies = pick->latencies, .progress = kClear});
  }
  // The pick and the credentials are moved out here, so neither may be used afterwards. The
  // latencies were published above for that reason too.
  LaunchInput in{settings,        std::move(*pick),        proxy,      fingerprint, std::nullopt,
                 std::move(skip), std::move(*credentials), generation, attempt};
  const bool launched = co_await _launch.launch(std::move(in));
  co_return launched ? Restricted::handedOver : Restricted::stopped;
}

// A captive portal's first pass: the engine's DNS or ICMP transports before
// any TCP port.
asio::awaitable<std::optional<PortPick>> RestrictedMode::_captiveTransports(AppSettings settings,
                                                                            std::optional<ProxyConfig> proxy,
                                                                            NetworkFingerprint fingerprint) {
  // Each condition marks a pass that is not the first of a portal walk. transportsTried, set
  // inside transportPick, keeps a second pass from coming here again.
  if (_routes.mode() != ConnectMode::restrictedCaptivePortal || _routes.rememberedRoute() ||
      _routes.tcpOffRoute() || _routes.fullPassStarted() || _routes.transportsTried())
    co_return std::nullopt;
  const auto life = _ctx.life.view();
  const CapabilitySet caps = co_await _launch.capabilitySet();
  if (!life.alive()) co_return std::nullopt;
  const TransportPlan plan = _launch.planFor(settings, caps);
  // A plan that holds only other lanes does not count: the TCP ports then go first and the
  // transports wait for their usual turn.
  if (!plan.holds("dns") && !plan.holds("icmp")) co_return std::nullopt;
  std::optional<PortPick> pick = co_await transportPick(std::move(settings), std::move(proxy), fingerprint);
  // Tells onRestrictedEngineFailure that the TCP walk is still to come. Without it, a failure of
  // these transports would go on to the CDN and skip the ports.
  if (life.alive() && pick) _routes.setTransportsActive(true);
  co_return pick;
}

// ---- the walk -------------------------------------------------------------------

asio::awaitable<PortPick> RestrictedMode::restrictedPick(AppSettings settings,
                                                         std::optional<ProxyConfig> proxy,
                                                         NetworkFingerprint fingerprint, RouteSet skip) {
  const auto life = _ctx.life.view();
  PortPick nothing;
  // Started before the ports are ordered, and handed to the winning pick at the end, so it covers
  // the whole walk and not just the winner's connect.
  nothing.clock = _stopwatch();
  const MillisTime now = _ctx.now();
  std::vector<int> ports = _pick.portOrder(settings, fingerprint, now);
  // Ports that failed earlier are left out: 443, 80, 8443 with 443 in skip leaves 80, 8443.
  std::erase_if(
      ports, [&](int port) { return std::find(skip.begin(), skip.end(), FailedRoute{port}) != skip.end(); });
  if (_routes.mode() == ConnectMode::restrictedCaptivePortal) ports = RestrictedWalk::captiveOrder(ports);
  // Five failures still walk the ports and the sixth clears them. The empty result then sends
  // connectRestricted to its next stages.
  if (_routes.failures() >= kTcpFailureLimit) ports.clear();
  if (ports.empty()) co_return nothing;

  const std::string net = fingerprint.id();
  // The endpoint memory is fetched on each call and not held across the awaits of the walk. An
  // empty one stands in while none is loaded.
  const PortRank rank = [this, choice = settings.server, net, now](int port) {
    static const EndpointMemory kNoMemory;
    const EndpointMemory* memory = _pick.memoryOrNone();
    return _pick.rankedDirect(choice, net, port, now, std::nullopt, memory ? *memory : kNoMemory);
  };
  const auto ipv4Available = _ctx.deps.route.ipv4Available;
  // Without a check configured IPv4 is assumed to be there.
  const bool ipv4 = ipv4Available ? co_await ipv4Available() : true;
  if (!life.alive()) co_return nothing;
  WalkLists lists = RestrictedWalk::candidates(
      ports, [&rank](int port, bool /*relays*/) { return rank(port); }, ipv4);
  _log("restricted walk: " + std::to_string(lists.direct.size()) + " direct candidates on " +
       std::to_string(ports.size()) + " ports" + (proxy ? " via proxy" : "") +
       (ipv4 ? "" : " (no IPv4: names first)"));

  // The progress line changes once per port, not per endpoint.
  auto onStart = [this, life, lastPort = std::make_shared<std::optional<int>>()](const Candidate& candidate) {
    // The last port sits behind a shared pointer, so copies of this callback agree on it. It
    // starts empty, so the first candidate is shown: ports 443, 443, 80 publish twice.
    if (*lastPort == candidate.port || !life.alive() || !_ctx.mounted()) return;
    *lastPort = candidate.port;
    _ctx.publish({.progress = RestrictedProgress{_launch.serverFor(candidate.endpoint.serverId).label,
                                                 candidate.port, false}});
  };
  // Every call makes a new stopwatch, so each clock the walk asks for starts from its own zero.
  RestrictedWalk::ClockFactory clocks = [stopwatch = _ctx.deps.tuning.stopwatch] {
    return clockOf(stopwatch);
  };
  const ConnectFn connect = _ctx.deps.route.endpointConnect;
  WalkResult walk = co_await RestrictedWalk::run(std::move(lists), clocks, connect, onStart, proxy);
  if (!life.alive() || !_ctx.mounted()) co_return nothing;
  // Learned before the winner is looked at, so a walk in which nothing answered is recorded as
  // well.
  _pick.learnRace(net, walk.race, _ctx.now(), false);
  ServerLatencies latencies = _pick.latenciesOf(walk.race.attempts);
  const std::string attempts = std::to_string(walk.race.attempts.size()) + " attempts";
  if (!walk.race.winner) {
    _log("restricted walk: nothing answered (" + attempts + ")");
    // The result has no winner but still carries the first port, the port list and the latencies.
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
  // The ports handed over are the ones actually walked, without those skipped, so a failed port
  // does not return through the pick.
  co_return walkPick(won, walk.race.elapsed, walk.lane, nothing.clock, ports, rank, std::move(latencies));
}

PortPick RestrictedMode::walkPick(const Candidate& winner, std::optional<RaceDuration> tcpTime,
                                  std::string lane, Stopwatch clock, const std::vector<int>& ports,
                                  const PortRank& rank, ServerLatencies latencies) {
  PortPick pick;
  pick.winner = winner;
  pick.tcpTime = tcpTime;
  pick.port = winner.port;
  pick.ports = portFirst(winner.port, ports);
  // Ranked again for the winner's own port, so the candidates behind the winner are those for the
  // port that answered.
  pick.candidates = winnerFirst(winner, rank(winner.port));
  pick.latencies = std::move(latencies);
  pick.lane = std::move(lane);
  pick.clock = clock;
  return pick;
}

// ---- the engine's own transports ------------------------------------------------

asio::awaitable<std::optional<PortPick>> RestrictedMode::transportPick(AppSettings settings,
                                                                       std::optional<ProxyConfig> proxy,
                                                                       NetworkFingerprint fingerprint,
                                                                       std::optional<std::string> serverId) {
  // The engine's transports are not used through a proxy, and they run once until _beginFullPass
  // allows another go.
  if (proxy || _routes.transportsTried()) co_return std::nullopt;
  const auto life = _ctx.life.view();
  const CapabilitySet caps = co_await _launch.capabilitySet();
  if (!life.alive()) co_return std::nullopt;
  const TransportPlan plan = _launch.planFor(settings, caps);
  if (plan.lanes.empty()) {
    _log("restricted: no R-UDP/DNS/ICMP transport to try");
    co_return std::nullopt;
  }
  // Marked only when the plan has a lane, so an empty plan does not use up the attempt. An empty
  // candidate list after this point does.
  _routes.markTransportsTried();
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  std::vector<Candidate> list = _pick.rankedDirect(settings.server, fingerprint.id(), 443, _ctx.now(),
                                                   std::nullopt, memory ? *memory : kNoMemory);
  serverFirst(list, serverId);
  if (list.empty()) co_return std::nullopt;
  _log("restricted: the engine tries " + joined(plan.lanes) + (_routes.tcpOffRoute() ? "" : ", then TCP"));
  PortPick pick;
  // Nothing has been raced here. The best-ranked endpoint simply stands as winner, and it is
  // copied before the list is moved into the pick.
  pick.winner = list.front();
  pick.port = 443;
  pick.clock = _stopwatch();
  // With port 443 the engine falls back to TCP last.
  if (!_routes.tcpOffRoute()) pick.ports = {443};
  pick.candidates = std::move(list);
  pick.latencies = _pick.latenciesOf({});
  pick.lane = "direct";
  // A later engine failure is sorted by this flag: the TCP walk next if the transports were
  // active, the CDN otherwise.
  pick.viaTransports = true;
  co_return pick;
}

// ---- the TCP-off start -------------------------------------------------------

asio::awaitable<bool> RestrictedMode::startTcpOff(const AppSettings& settings) {
  // True lets the connect go on, either as it was or with a TCP-off walk begun here. False stops
  // it: the controller is gone, or noTransport has been published.
  auto life = _ctx.life.view();
  const CapabilitySet caps = co_await _launch.capabilitySet();
  if (!life.alive() || !_ctx.mounted()) co_return false;
  const TransportPlan plan = _launch.planFor(settings, caps);
  const std::optional<ProxyConfig> proxy = co_await _signIn.proxy();
  if (!life.alive() || !_ctx.mounted()) co_return false;
  // The CDN alone is enough to start when the plan has no engine lane, but not through a proxy, as
  // cdnPick would refuse it.
  const bool cdnOnly = plan.lanes.empty() && plan.cdnUsable && !proxy;
  if (!plan.tcp && (!plan.lanes.empty() || cdnOnly) && !proxy) {
    std::vector<std::string> ways = plan.lanes;
    if (plan.cdnUsable) ways.emplace_back("WSS CDN");
    std::string line = "transports: TCP off, straight to ";
    for (std::size_t i = 0; i < ways.size(); ++i) line += (i ? ", " : "") + ways[i];
    _log(line);
    // The mode is begun first and the TCP-off mark set on top of it, so the mark belongs to the
    // walk just begun.
    beginRestricted(ConnectMode::restricted, std::nullopt);
    _routes.beginTcpOff();
    co_return true;
  }
  // TCP is allowed, so nothing is begun and the connect keeps its usual way.
  if (plan.tcp) co_return true;
  // TCP is off at this point, so if the plan still has lanes, only a proxy can have kept them from
  // being used.
  _log(std::string("transports: none usable (") + (plan.lanes.empty() ? "engine" : "proxy") + ")");
  _ctx.publish({.error = ConnectError::noTransport});
  co_return false;
}

// ---- the WSS CDN lane --------------------------------------------------------

bool RestrictedMode::cdnChosen(const AppSettings& settings) const {
  // An explicit choice exists only with auto tuning off. cdnUsable accepts auto tuning on its own
  // and asks here otherwise.
  if (settings.autoTuning || !settings.manualWssCdn) return false;
  const auto& account = _ctx.view().account;
  return account && account->hasFeature("wss_cdn");
}

bool RestrictedMode::cdnUsable(const AppSettings& settings, const CapabilitySet& caps) const {
  if (!caps.contains("transport.cdnws")) return false;
  // The directory's first read only fills its cache.
  const auto& dir = _directories.dir();
  // The lane needs a loaded directory that lists a CDN, so until the first read is done it counts
  // as not usable.
  if (!dir || !dir->hasCdn()) return false;
  return settings.autoTuning || cdnChosen(settings);
}

asio::awaitable<std::optional<PortPick>> RestrictedMode::cdnPick(AppSettings settings,
                                                                 std::optional<ProxyConfig> proxy,
                                                                 NetworkFingerprint fingerprint,
                                                                 std::optional<std::string> serverId) {
  if (proxy || _routes.cdnTried()) co_return std::nullopt;
  auto life = _ctx.life.view();
  const CapabilitySet caps = co_await _launch.capabilitySet();
  if (!life.alive() || !_ctx.mounted()) co_return std::nullopt;
  if (!cdnUsable(settings, caps)) {
    _log("WSS CDN: not available here");
    co_return std::nullopt;
  }
  // Set after the usability test: a lane that was not available yet stays untried and can be asked
  // for again by a later pass.
  _routes.markCdnTried();
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  std::vector<Candidate> list =
      EndpointRanker::rank(settings.server, fingerprint.id(), memory ? *memory : kNoMemory, _ctx.now(),
                           kCdnPort, _pick.registryFor(settings.server));
  serverFirst(list, serverId);
  // With a fixed server the others are removed and not just moved back, so this can empty the
  // list, and the pick is then none.
  if (const auto fixed = EndpointRanker::forcedServer(settings.server))
    std::erase_if(list, [&](const Candidate& c) { return c.endpoint.serverId != *fixed; });
  if (list.empty()) co_return std::nullopt;
  _log("WSS CDN: the last option");
  PortPick pick;
  pick.winner = list.front();
  pick.port = kCdnPort;
  pick.candidates = std::move(list);
  pick.latencies = _pick.latenciesOf({});
  pick.lane = "cdn";
  pick.viaCdn = true;
  co_return pick;
}

// False means nothing was changed or scheduled, and the caller ends restricted mode instead.
bool RestrictedMode::startCdnNext(const AttemptRef& attempt) {
  if (!_ctx.mayDispatch(attempt) || _routes.cdnTried() || _routes.restrictedProxy()) return false;
  const AppSettings settings = _ctx.deps.settingsStore().load();
  // Capabilities not known yet count as an empty set, which makes the lane unusable. There is no
  // waiting for them here, since this is no coroutine.
  if (!cdnUsable(settings, _launch.capabilities().value_or(CapabilitySet{}))) return false;
  _log("restricted: the engine transports failed; WSS CDN next");
  // Set before the retry is scheduled, because the next pass reads it to choose its stage.
  _routes.setCdnNext();
  scheduleRestrictedRetry(attempt, {});
  return true;
}

bool RestrictedMode::_startFullPass(const AttemptRef& attempt) {
  if (!_ctx.mayDispatch(attempt) || !_routes.fullPassAllowed() || _routes.fullPassDone() ||
      _routes.restrictedProxy())
    return false;
  _beginFullPass();
  // _beginFullPass reopens the transports, and this makes the next pass choose them.
  // connectRestricted needs only the first of the two, as it picks within the same pass.
  _routes.startFullPass();
  scheduleRestrictedRetry(attempt, {});
  return true;
}

void RestrictedMode::_beginFullPass() {
  _log("restricted: the other methods failed too; the engine transports again, every address");
  // The engine-transport pick may run once more.
  _routes.beginFullPass();
}

// ---- failures ---------------------------------------------------------------------

void RestrictedMode::onRestrictedEngineFailure(const std::shared_ptr<Session>& session,
                                               const VpnStatus& status, const std::string& code,
                                               ErrorClass /*cls*/) {
  const AttemptRef attempt = session->attempt;
  // Failures of a session without an attempt, or of one that may no longer dispatch, must not move
  // a newer walk.
  if (!attempt || !_ctx.mayDispatch(attempt)) return;
  if (session->viaRemembered) {
    // The retry takes the usual way: the remembered route stays tried.
    _log("restricted: the remembered route failed (" + code + ")");
    // Any error code drops a remembered route, since this comes before the codes are sorted. The
    // route is then not tried first on the next visit either.
    _hooks.forgetRemembered();
    endRestricted();
    _ctx.publish({.mode = ConnectMode::normal});
    scheduleRestrictedRetry(attempt, {});
    return;
  }
  // Only these two codes move the walk on. Any other one, a refused sign-in for instance, would
  // not be cured by another port.
  if (code != "server_unreachable" && code != "internal") {
    // The error stays as the engine pipeline shows it.
    endRestricted();
    _ctx.publish({.mode = ConnectMode::normal});
    return;
  }
  // The count feeds the TCP failure limit, and whether the error was a TLS one feeds the
  // certificate verdict in _failRestricted.
  const auto count = [&] { _routes.countFailure(tlsFailure(status.errorMessage)); };
  if (session->viaCdn) {
    count();
    // The CDN comes after the ports and the transports, so only the one full pass is left. If that
    // was already used or is not allowed, the walk ends.
    if (!_startFullPass(attempt)) _failRestricted();
    return;
  }
  if (session->viaTransports && _routes.transportsActive()) {
    // Cleared so that the next transport failure takes the path below. This failure is not
    // counted, as the ports have not had their turn, and the empty skip set leaves them all open.
    _routes.setTransportsActive(false);
    _log("restricted: transports failed (" + code + "); the TCP walk next");
    scheduleRestrictedRetry(attempt, {});
    return;
  }
  count();
  if (session->viaTransports) {
    if (!startCdnNext(attempt)) _failRestricted();
    return;
  }
  // The skip set grows by one port per failed session: 443 failed before and 80 now gives 443, 80.
  // The search keeps a port from being listed twice.
  RouteSet skip = session->failedPorts;
  const FailedRoute own = ownRoute(*session);
  if (std::find(skip.begin(), skip.end(), own) == skip.end()) skip.push_back(own);
  scheduleRestrictedRetry(attempt, std::move(skip));
}

void RestrictedMode::_failRestricted() {
  // Read before endRestricted closes the walk whose failures it sums up.
  const bool certificateOnly = _routes.certificateOnly();
  _log(std::string("restricted mode: nothing worked") +
       (certificateOnly ? " (TLS certificate failures only)" : ""));
  _retries.setColdPick(true);
  endRestricted();
  _ctx.publish(
      {.error = certificateOnly ? ConnectError::restrictedCertificate : ConnectError::restrictedFailed,
       .mode = ConnectMode::normal,
       .progress = kClear});
}

void RestrictedMode::scheduleRestrictedRetry(const AttemptRef& attempt, RouteSet skip) {
  // Stored before the busy test, so the retry is already pending when a running road ends and
  // looks for it.
  _retries.schedulePortRetry(attempt, std::move(skip));
  // While a road runs, its end runs the retry.
  if (_ctx.view().busy) return;
  // The pointer and the life view are passed as parameters, not captured: the lambda is a
  // temporary, and its captures would be gone once the coroutine resumes.
  rt::spawn(_ctx.deps.executor, [](RestrictedMode* self, rt::LifeToken::View life) -> asio::awaitable<void> {
    if (life.alive()) co_await self->_hooks.runPortRetry();
  }(this, _ctx.life.view()));
}

// ---- the account through the tunnel ------------------------------------------------

void RestrictedMode::verifyAfterRestricted(Session& session, const std::optional<ProxyConfig>& proxy) {
  std::weak_ptr<Session> held;
  // For a session that is not the current one the pointer stays empty, and the task ends after its
  // first wait. It is weak so that waiting does not keep a closed session alive.
  if (_ctx.session().get() == &session) held = _ctx.session();
  rt::spawn(_ctx.deps.executor,
            [](RestrictedMode* self, rt::LifeToken::View life, std::weak_ptr<Session> held,
               std::optional<ProxyConfig> proxy, std::int64_t generation) -> asio::awaitable<void> {
              for (int n = 0; n < kVerifyTries; ++n) {
                if (!life.alive() || !self->_ctx.mounted()) co_return;
                co_await rt::sleepFor(self->_ctx.deps.timing.restrictedVerifyDelay);
                // The wait may outlast the session, so everything is checked again before a
                // request is made: life, generation, and below it that the same session is still
                // connected.
                if (!life.alive() || !self->_ctx.mounted() || self->_ctx.generation() != generation)
                  co_return;
                const std::shared_ptr<Session> session = held.lock();
                if (!session || self->_ctx.session() != session ||
                    self->_ctx.view().vpn.state != VpnState::connected)
                  co_return;
                // Started as a shared task because afterCheck receives the task too, besides its
                // result.
                auto check =
                    rt::SharedTask<bool>::start(self->_ctx.deps.executor, self->_hooks.refreshAccount(proxy));
                bool ok = false;
                try {
                  ok = co_await check.wait();
                } catch (const std::exception&) {
                  if (!life.alive()) co_return;
                  // A check that throws uses up one try, and the next one waits its full delay
                  // again.
                  continue;
                }
                if (!life.alive()) co_return;
                // These two results say nothing about the account itself, so another try follows.
                // Any other result, a refusal included, is an answer and goes to afterCheck.
                if (restrictedLastResultIs<AccountUnreachable>(self->_accounts.lastAccountResult()) ||
                    restrictedLastResultIs<ProxyError>(self->_accounts.lastAccountResult()))
                  continue;
                co_await self->_signIn.afterCheck(ok, generation, check);
                co_return;
              }
              // Reached only when every try went without an answer. The tunnel stays up, and
              // nothing but the log changes.
              if (life.alive()) self->_log("restricted: the account is still unverified");
            }(this, _ctx.life.view(), std::move(held), proxy, _ctx.generation()));
}

}  // namespace qb::app
