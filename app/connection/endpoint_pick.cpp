// The direct route choice of a normal connect: this network's port order,
// the endpoints ranked from its memory, a race of TCP connects, the other
// ports of the best endpoint and the proxy lane. Every race leaves its
// connect times and route failures in the endpoint memory.

#include "app/connection/endpoint_pick.hpp"

#include <algorithm>
#include <utility>

#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/connection/direct_pick.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/net/name_resolution.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// A network known to need a relay or a proxy gets a short race: the direct
// way is unlikely to answer there.
constexpr auto kGuardedBudget = std::chrono::seconds(2);
// This is also what a new PickRun starts with. `pick` swaps in the 2 s one when the network's
// flags say that a relay or a proxy is required.
constexpr auto kPlainBudget = std::chrono::seconds(6);
// A remembered winner this sure and this recent gets a head start.
constexpr std::int64_t kWarmSuccesses = 3;
// Seven days in seconds. The test is strict, so a last success exactly seven days old no longer
// counts as recent.
constexpr auto kWarmAge = std::chrono::seconds(604'800);

// An exception_ptr shows its type only when rethrown, so the catch order decides the answer. The
// pointer must not be null: `learnRace` tests `attempt.error` before it calls this.
bool isProxyTunnelFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProxyTunnelException&) {
    return true;
  } catch (...) {
    return false;
  }
}

void append(std::vector<RaceAttempt>& all, const RaceResult& race) {
  all.insert(all.end(), race.attempts.begin(), race.attempts.end());
}

// The cast drops the fraction: 12.9 ms becomes 12.
std::int64_t wholeMs(RaceDuration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The ranked endpoints through the lane's proxy: a fresh clock, the race's
// own budget.
asio::awaitable<RaceResult> raceThrough(std::vector<Candidate> ranked, ConnectFn connect, ProxyConfig proxy) {
  // All three arguments are taken by value, so the coroutine frame owns them for as long as the
  // race is suspended.
  RaceOptions options;
  options.proxy = std::move(proxy);
  RaceClockFn clock = startRaceClock();
  co_return co_await EndpointRace::run(std::move(ranked), std::move(connect), clock, options);
}

// The server and port of the app's newest direct TCP launch: the held
// block's door is open to that session's own transport alone, so a resume
// over it must dial the same server on the same port, not the port order's
// first (the launch the helper's loss ended counts as a failed one there).
std::optional<Candidate> heldSessionDial(const std::vector<DiagnosticsEntry>& history,
                                         const std::vector<Candidate>& ranked,
                                         const std::vector<int>& order) {
  // Records of tests without a launch of their own name no server or port.
  const DiagnosticsEntry* newest = nullptr;
  // Of two records with the same time the one met first stays, because the comparison is strict.
  for (const DiagnosticsEntry& e : history)
    if (e.serverId && e.port && (!newest || e.time > newest->time)) newest = &e;
  if (!newest) return std::nullopt;
  // A record that names no transport or no lane passes as a direct TCP one; only a different name
  // rules it out.
  if (newest->transport && *newest->transport != "tcp") return std::nullopt;
  if (newest->lane && *newest->lane != "direct") return std::nullopt;
  const int port = static_cast<int>(*newest->port);
  // A port that the settings no longer allow, or that the caller asked to skip, is not dialled
  // again. The caller then falls back to the first ranked candidate.
  if (std::find(order.begin(), order.end(), port) == order.end()) return std::nullopt;
  const auto sameServer = [&](const Candidate& c) { return c.endpoint.serverId == *newest->serverId; };
  // The exact endpoint is preferred: same server, same dial address and, if the record has one,
  // the same kind. Failing that, the best ranked endpoint of the same server is taken.
  auto it = std::find_if(ranked.begin(), ranked.end(), [&](const Candidate& c) {
    return sameServer(c) && newest->endpoint && c.endpoint.dial == *newest->endpoint &&
           (!newest->endpointKind || c.endpoint.kind == *newest->endpointKind);
  });
  if (it == ranked.end()) it = std::find_if(ranked.begin(), ranked.end(), sameServer);
  if (it == ranked.end()) return std::nullopt;
  // A copy, because the ranked list carries the first port of the order while the held session may
  // have used another.
  Candidate held = *it;
  held.port = port;
  return held;
}

}  // namespace

// The working values of one pick; none outlives it.
struct EndpointPick::PickRun {
  AppSettings settings;
  std::optional<ProxyConfig> proxy;
  std::string net;
  MillisTime now{};
  std::vector<int> order;
  // A server to rank last; set only for the automatic choice.
  std::optional<std::string> demote;
  std::vector<Candidate> ranked;
  RaceDuration budget = kPlainBudget;
  bool warm = false;
  // The network needs a proxy and the caller gave none. The lane then runs before the other ports,
  // and a plain direct race follows if the lane fails.
  bool proxyRequired = false;
  // The race that decides the outcome. A later race replaces it only when it has a winner, so a
  // failed one never hides an earlier result.
  RaceResult race;
  int port = 443;
  std::string lane = "direct";
  // The attempts of all races of this pick, lost ones included; the latencies and the count in the
  // log come from here.
  std::vector<RaceAttempt> attempts;
  bool laneRan = false;
  std::optional<ProxyLaneResult> laneResult;
  PortPick pick;

  bool captive() const { return laneResult && laneResult->captivePortal; }
};

EndpointPick::EndpointPick(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _directories(parts.directories), _retries(parts.retries), _hooks(std::move(hooks)) {}

std::vector<ServerEndpoint> EndpointPick::registryFor(ServerChoice choice) const {
  return rankerRegistry(choice, _directories.dir());
}

// A server without a connect time keeps its entry with no value. The `qb::` is needed because this
// member hides the free function of the same name.
ServerLatencies EndpointPick::latenciesOf(const std::vector<RaceAttempt>& attempts) const {
  ServerLatencies out;
  for (const auto& [id, best] : qb::latenciesOf(_directories.dir(), attempts)) {
    std::optional<std::chrono::milliseconds> ms;
    if (best) ms = std::chrono::duration_cast<std::chrono::milliseconds>(*best);
    out[id] = ms;
  }
  return out;
}

// The watch is captured by value, so the clock stays usable after this call and counts from the
// moment it was made. A stopwatch in the tuning dependencies takes the place of the real one.
RaceClockFn EndpointPick::newClock() const {
  const Stopwatch watch = _ctx.deps.tuning.stopwatch ? _ctx.deps.tuning.stopwatch() : Stopwatch();
  return [watch] { return watch.elapsed(); };
}

void EndpointPick::_scheduleMemorySave() const {
  if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
}

std::vector<Candidate> EndpointPick::rankedDirect(ServerChoice choice, const std::string& networkId, int port,
                                                  MillisTime now, const std::optional<std::string>& demote,
                                                  const EndpointMemory& memory) const {
  return rankDirect(demote, choice, _directories.dir(), networkId, memory, now, port);
}

// Unlike `pick`, this leaves no failed ports out. Without a diagnostics store the order is worked
// out from an empty history.
std::vector<int> EndpointPick::portOrder(const AppSettings& settings, const NetworkFingerprint& fingerprint,
                                         MillisTime now) const {
  static const std::vector<DiagnosticsEntry> kNoHistory;
  const auto& history = _ctx.deps.diagnostics ? _ctx.deps.diagnostics->state() : kNoHistory;
  return directPortOrder(fingerprint, history, now, settings.allowedPorts(), settings.server);
}

int EndpointPick::firstPort(const AppSettings& settings, const NetworkFingerprint& fingerprint,
                            MillisTime now) const {
  const auto order = portOrder(settings, fingerprint, now);
  return order.empty() ? 443 : order.front();
}

EndpointMemory* EndpointPick::memoryOrNone() const {
  return _ctx.deps.endpointMemory ? &_ctx.deps.endpointMemory->memory() : nullptr;
}

std::string EndpointPick::dialLabel(const Candidate& candidate) {
  return candidate.endpoint.serverId + "/" + std::string(name(candidate.endpoint.kind));
}

// An attempt with a connect time updates the endpoint's statistics. One with an error counts as a
// route failure only if `fails` is set and the endpoint itself is to blame. One with neither
// leaves no trace. Without an endpoint memory nothing is learned.
void EndpointPick::learnRace(const std::string& networkId, const RaceResult& race, MillisTime at,
                             bool fails) {
  EndpointMemory* memory = memoryOrNone();
  if (!memory) return;
  for (const auto& attempt : race.attempts) {
    if (attempt.elapsed) {
      EndpointStat& stat = memory->stat(networkId, attempt.candidate.endpoint);
      // A negative reading is stored as 0, so the statistics hold no times below zero.
      ranking_detail::push(stat.tcpMs, std::max<std::int64_t>(0, wholeMs(*attempt.elapsed)));
      stat.lastTcp = at;
    } else if (fails && attempt.error && !isProxyTunnelFailure(attempt.error) &&
               !isNameResolutionFailure(attempt.error)) {
      memory->recordRouteFail(networkId, attempt.candidate.endpoint, at);
    }
  }
  _scheduleMemorySave();
}

// The steps are: rank on the first port, race, then try the other ports and the proxy lane until
// something answers. `settings` is a reference, so the caller must keep it alive while the
// fingerprint is awaited; the later steps read the copy in `run`.
asio::awaitable<PortPick> EndpointPick::pick(const AppSettings& settings, std::optional<ProxyConfig> proxy,
                                             rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip) {
  PickRun run;
  const auto life = _ctx.life.view();
  const NetworkFingerprint fp = co_await fingerprint.wait();
  // The controller may be torn down during any wait, so each co_await is followed by this check
  // before a member is touched again. An empty pick is returned then.
  if (!life.alive()) co_return PortPick{};
  run.settings = settings;
  run.proxy = std::move(proxy);
  run.net = fp.id();
  // One fixed time for the whole ranking, also for the one in `_pickOutcome`. What the races teach
  // is stamped with the time at which they ended.
  run.now = _ctx.now();
  static const std::vector<DiagnosticsEntry> kNoHistory;
  run.order = directPortOrder(fp, _ctx.deps.diagnostics ? _ctx.deps.diagnostics->state() : kNoHistory,
                              run.now, settings.allowedPorts(), settings.server, [&](int port) {
                                return std::find(skip.begin(), skip.end(), FailedRoute{port}) != skip.end();
                              });
  // No port is left, either because none is allowed or because all are in `skip`. The pick goes
  // back without a winner and without a race.
  if (run.order.empty()) co_return std::move(run.pick);

  const int first = run.order.front();
  // A server chosen by the user is not demoted.
  if (settings.server == ServerChoice::automatic) run.demote = _retries.capacityServerId();
  static const EndpointMemory kNoMemory;
  EndpointMemory* memory = memoryOrNone();
  const EndpointMemory& known = memory ? *memory : kNoMemory;
  run.ranked =
      DirectRanking{settings.server, _directories.dir(), run.net, known, run.now, run.demote}.rank(first);
  // May be null: nothing is ranked or the memory does not know the first endpoint. Such a pick
  // gets no warm start.
  const EndpointStat* top = run.ranked.empty() ? nullptr : known.peek(run.net, run.ranked.front().endpoint);
  NetworkFlags noFlags;
  const NetworkFlags& flags = memory ? memory->flags(run.net) : noFlags;
  run.budget = flags.relayRequired || flags.proxyRequired ? RaceDuration(kGuardedBudget) : kPlainBudget;

  // The helper's held block lets only the VPN client reach the servers: a
  // race of ours would find nothing and end in restricted mode. The helper
  // dials the held session's own server and port (the ranking's first on
  // the first port when the app did not launch it).
  if (_ctx.status().killSwitchHeld && _ctx.status().state == VpnState::reconnecting &&
      _ctx.status().needsReconnect && !run.proxy && !run.ranked.empty()) {
    static const std::vector<DiagnosticsEntry> kNoHistory;
    const auto& history = _ctx.deps.diagnostics ? _ctx.deps.diagnostics->state() : kNoHistory;
    Candidate held = heldSessionDial(history, run.ranked, run.order).value_or(run.ranked.front());
    PortPick pick = std::move(run.pick);
    // The held port moves to the front and the others keep their order: with 443, 8443, 2053 and a
    // held 8443 the result is 8443, 443, 2053.
    pick.port = held.port;
    pick.winner = held;
    pick.ports = run.order;
    std::erase(pick.ports, pick.port);
    pick.ports.insert(pick.ports.begin(), pick.port);
    pick.candidates = run.ranked;
    // The ports are rewritten before the erase, because the winner already carries the held port.
    // Otherwise its own entry would not compare equal and would stay in the list twice.
    for (auto& c : pick.candidates) c.port = pick.port;
    std::erase(pick.candidates, *pick.winner);
    pick.candidates.insert(pick.candidates.begin(), *pick.winner);
    // No attempt was made, so no server gets a connect time, and the endpoint memory learns
    // nothing from this pick.
    pick.latencies = latenciesOf(run.attempts);
    _ctx.log("race: the kill switch holds the traffic: " + dialLabel(*pick.winner) + ":" +
             std::to_string(pick.port) + " without a reach test");
    co_return pick;
  }

  std::vector<Candidate> raced = run.ranked;
  // The swap changes only the order of this first race. `run.ranked` keeps the memory's order for
  // the other ports, the lane and the later races.
  const bool swap = EndpointExploration::shouldSwap(run.ranked.size(), &flags, _retries.coldPick(),
                                                    _ctx.deps.route.explorationRandom, top, fp.transport);
  if (swap) {
    _ctx.log("race: exploring " + dialLabel(run.ranked[1]) + " before " + dialLabel(run.ranked[0]));
    raced = EndpointExploration::swapTop(run.ranked);
  }
  // Three successes with the last one six days ago give a warm start; two successes, or a last one
  // eight days ago, do not. After a swap the remembered winner is no longer first, so there is no
  // head start.
  run.warm = !swap && top && top->ok >= kWarmSuccesses && top->lastOk && run.now - *top->lastOk < kWarmAge;
  run.proxyRequired = flags.proxyRequired && !run.proxy;

  RaceOptions options;
  options.budget = run.budget;
  options.warm = run.warm;
  options.proxy = run.proxy;
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  RaceClockFn clock = startRaceClock();
  run.race = co_await EndpointRace::run(raced, _ctx.deps.route.endpointConnect, clock, options);
  if (!life.alive()) co_return PortPick{};
  append(run.attempts, run.race);
  learnRace(run.net, run.race, _ctx.now(), true);
  run.port = first;

  // On such a network the lane goes before the other ports. `laneRan` turns the second call below
  // into a no-op.
  if (run.proxyRequired) {
    co_await _pickLane(run);
    if (!life.alive()) co_return PortPick{};
  }
  co_await _pickOtherPorts(run);
  if (!life.alive()) co_return PortPick{};
  if (!run.captive()) {
    co_await _pickLane(run);
    if (!life.alive()) co_return PortPick{};
  }
  co_return _pickOutcome(run);
}

asio::awaitable<void> EndpointPick::_pickOtherPorts(PickRun& run) {
  // Nothing to do when a race was already won, a captive portal was found, or there is no second
  // port or no endpoint to try.
  if (run.race.winner || run.captive() || run.order.size() <= 1 || run.ranked.empty()) co_return;
  const auto life = _ctx.life.view();
  // The first port was raced and did not answer, so it is listed without a time beside the probes
  // of the others.
  run.pick.portProbes[run.order.front()] = std::nullopt;
  std::optional<RaceResult> raced =
      co_await raceOtherPorts(run.order, run.ranked, _ctx.deps.route.endpointConnect, run.budget, run.proxy);
  if (!life.alive() || !raced) co_return;
  RaceResult& others = *raced;
  append(run.attempts, others);
  // Without route failures: a silent extra port adds none to those the first race recorded.
  learnRace(run.net, others, _ctx.now(), false);
  // A cancelled attempt says nothing about its port and gets no entry. A failed one is entered
  // without a time.
  for (const auto& attempt : others.attempts)
    if (!attempt.cancelled()) run.pick.portProbes[attempt.candidate.port] = attempt.elapsed;
  if (others.winner) {
    // The port is read before the race is moved away. With the order 443, 8443 and an answer on
    // 8443 alone, the pick ends on 8443 and the probes show 443 without a time.
    run.port = others.winner->port;
    run.race = std::move(others);
  }
}

asio::awaitable<void> EndpointPick::_pickLane(PickRun& run) {
  const auto lane = _ctx.deps.route.proxyLane;
  // The lane runs at most once a pick, and not when the caller already gave a proxy.
  if (run.laneRan || !lane || run.race.winner || run.proxy || run.ranked.empty()) co_return;
  run.laneRan = true;
  const auto life = _ctx.life.view();
  const ConnectFn connect = _ctx.deps.route.endpointConnect;
  // The candidates are copied into the closure, so the lane can start the race when it likes,
  // without reaching into `run`.
  ProxyRace race = [ranked = run.ranked, connect](ProxyConfig through) {
    return raceThrough(ranked, connect, std::move(through));
  };
  ProxyLaneResult result = co_await lane->run(run.settings.proxyAutoDetect, run.net, std::move(race));
  if (!life.alive()) co_return;
  if (result.race) {
    append(run.attempts, *result.race);
    // A failure through the proxy is not held against the direct route of the endpoint.
    learnRace(run.net, *result.race, _ctx.now(), false);
  }
  run.laneResult = std::move(result);
  if (run.laneResult->ok()) {
    run.race = *run.laneResult->race;
    run.port = run.race.winner->port;
    run.lane = "proxy";
    co_return;
  }
  // Elsewhere the direct race already had the full budget. Where a proxy is required it had only 2
  // s, so the direct way gets one more race with the default options, unless a captive portal
  // answers.
  if (!run.proxyRequired || run.laneResult->captivePortal) co_return;
  RaceClockFn clock = startRaceClock();
  const RaceOptions plain;
  RaceResult direct = co_await EndpointRace::run(run.ranked, connect, clock, plain);
  if (!life.alive()) co_return;
  append(run.attempts, direct);
  learnRace(run.net, direct, _ctx.now(), true);
  if (direct.winner) {
    run.port = direct.winner->port;
    run.race = std::move(direct);
  }
}

// Turns the working values into the pick. It takes `run.pick` over by move, so it can be called
// once for a run.
PortPick EndpointPick::_pickOutcome(PickRun& run) {
  PortPick pick = std::move(run.pick);
  pick.port = run.order.front();
  pick.ports = run.order;
  // Behind a captive portal the silence says nothing about the servers: the probes are dropped,
  // and neither the cold pick nor a failed direct race is recorded.
  if (run.captive()) {
    pick.captivePortal = true;
    pick.portProbes.clear();
    return pick;
  }
  pick.latencies = latenciesOf(run.attempts);
  const std::string attempts = std::to_string(run.attempts.size()) + " attempts";
  if (!run.race.winner) {
    // The next pick reads this flag when it decides whether to try the second candidate first.
    _retries.setColdPick(true);
    if (_hooks.pickFailed) _hooks.pickFailed();
    if (EndpointMemory* memory = memoryOrNone()) {
      memory->recordDirectRaceFailed(run.net);
      _scheduleMemorySave();
    }
    _ctx.log("race: nothing answered (" + attempts + ")");
    if (run.laneResult) pick.detectedProxy = run.laneResult->detected;
    return pick;
  }
  const Candidate& won = *run.race.winner;
  const RaceDuration tcp = run.race.elapsed.value_or(RaceDuration::zero());
  _ctx.log("race winner " + won.endpoint.serverId + " " + std::string(name(won.endpoint.kind)) + ":" +
           std::to_string(run.port) + " tcp " + std::to_string(wholeMs(tcp)) + " ms, lane " + run.lane +
           ", " + attempts + (run.warm ? " (warm)" : ""));
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = memoryOrNone();
  // The raced endpoint and its score, with the port that the winning race used.
  Candidate winner{won.endpoint, run.port, won.score};
  const DirectRanking ranking{
      run.settings.server, _directories.dir(), run.net, memory ? *memory : kNoMemory, run.now, run.demote};
  // The ranking is built again from the memory as it is now, with what the races just taught it,
  // but with the time and the demoted server of the start.
  DirectWinner shaped = directWinner(winner, ranking, run.order);
  pick.port = run.port;
  pick.ports = std::move(shaped.ports);
  pick.candidates = std::move(shaped.candidates);
  pick.winner = winner;
  pick.tcpTime = run.race.elapsed;
  pick.lane = run.lane;
  // The lane is "proxy" only after a lane result that was ok, so `laneResult` is set here. With a
  // proxy given by the caller the lane stays "direct" and these two fields are not filled.
  if (run.lane == "proxy") {
    pick.proxy = run.laneResult->config;
    pick.proxySource = run.laneResult->source;
  }
  return pick;
}

}  // namespace qb::app
