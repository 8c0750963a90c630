// The Automatic plan connect (PlanPath, plan_path.hpp): the manual proxy,
// the credentials, the account and the directory checked as the connect road
// checks them, a proxy looked for first on a network known to need one, then
// one plan sent (plan_send.cpp). Beside it the small operations of the plan
// path: the plan's directory, ranking and first server, the evidence
// context, the plan session and its drop, the run's stop, and the reconnect
// made for a user test.

#include "app/connection/plan_path.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/connection/connect_road.hpp"
#include "app/connection/connect_tuning.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/connection/session_launch.hpp"
#include "app/connection/sign_in.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_pipeline.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/connection/direct_pick.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/optimizer/platform_switches.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

std::optional<std::string> planFirstTargetOf(const AutoPlanBuild& built) {
  if (!built.plan || built.plan->stages.empty() || built.plan->stages.front().targets.empty())
    return std::nullopt;
  return built.plan->stages.front().targets.front().serverId;
}

}  // namespace

PlanPath::PlanPath(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _road(parts.road),
      _pick(parts.pick),
      _launch(parts.launch),
      _tuning(parts.tuning),
      _mtu(parts.mtu),
      _display(parts.display),
      _notes(parts.notes),
      _retries(parts.retries),
      _signIn(parts.signIn),
      _directories(parts.directories),
      _fingerprints(parts.fingerprints),
      _pipeline(parts.pipeline),
      _gate(parts.gate),
      _hooks(std::move(hooks)) {}

void PlanPath::stopRun() {
  if (!_run) return;
  _run->stopped = true;
  // A stopped run's experiment ends with it: no test traffic after the
  // user disconnected.
  if (_run->driver) _run->driver->stop();
  _run.reset();
}

void PlanPath::retireRun() {
  if (!_run) return;
  _run->stopped = true;
  _hooks.stopPlanDriver(*_run);
  _run.reset();
}

void PlanPath::_scheduleMemorySave() const {
  if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
}

RandomSource& PlanPath::planRandom() const {
  return _ctx.deps.planRandom ? *_ctx.deps.planRandom : secureRandom();
}

asio::awaitable<bool> PlanPath::connectPlan(const AppSettings& settingsIn, const AutoCapsV1& capsIn,
                                            AttemptRef attempt, std::int64_t generation) {
  const AppSettings settings = settingsIn;
  const AutoCapsV1 caps = capsIn;
  auto life = _ctx.life.view();
  PlanCancelled cancelled = [this, life, attempt, generation] {
    return !life.alive() || _ctx.generation() != generation || !_hooks.isCurrent(attempt);
  };
  // 1. The manual proxy and its check.
  std::optional<ProxyConfig> proxy = co_await _signIn.proxy();
  if (cancelled()) co_return false;
  std::optional<std::string> fallback;
  if (proxy) {
    const ProxyChecker checker = _ctx.deps.proxyChecker;
    const ProxyCheck check = co_await checker(*proxy);
    if (cancelled()) co_return false;
    if (check != ProxyCheck::ok) {
      if (!settings.proxyFallbackDirect) {
        _road.proxyFailed(check);
        co_return false;
      }
      _publish({.proxyCheck = check});
      fallback = std::string(proxyCheckName(check));
      proxy.reset();
    }
  }
  // 2. The credentials.
  const std::optional<Credentials> credentials = co_await _signIn.storedCredentials();
  if (cancelled()) co_return false;
  if (!credentials) {
    _publish({.error = ConnectError::invalidCredentials});
    co_return false;
  }
  // 3. The account: beside the connect when the cached one is fresh.
  if (_road.fastGate(proxy.has_value() || fallback.has_value())) {
    _signIn.checkAccountBeside(generation);
  } else {
    const bool ok = co_await _hooks.refreshAccount(proxy);
    if (cancelled()) co_return false;
    if (!ok) {
      _publish({.error = ConnectError::invalidCredentials});
      co_return false;
    }
  }
  // 4. A stale directory is waited for.
  co_await _signIn.awaitStaleDirectory();
  if (cancelled()) co_return false;
  _publish({.proxyBypassed = fallback.has_value()});
  // 5. A network that needs a proxy: the proxy lane first.
  if (!proxy) {
    const NetworkFingerprint fingerprint = co_await _fingerprints.fingerprint(std::nullopt).wait();
    if (cancelled()) co_return false;
    const NetworkFlags* flags = _tuning.peekFlags(fingerprint.id());
    if (flags && flags->proxyRequired) {
      ServerDirectory directory = planDirectory(_directories.dir());
      ProxyLaneResult found = co_await discoverProxy(settings, fingerprint, std::move(directory));
      if (cancelled()) co_return false;
      if (found.ok() && found.config) {
        // A named value: the compiler mishandles a braced temporary as a
        // coroutine's argument inside co_await.
        SendPlanOptions options{.laneBTried = true, .proxySource = found.source, .strictProxy = true};
        co_return co_await sendPlan(settings, caps, *credentials, found.config, attempt, generation,
                                    cancelled, std::move(options));
      }
    }
  }
  // 6. The plan through the proxy in use, or direct.
  SendPlanOptions direct;
  co_return co_await sendPlan(settings, caps, *credentials, proxy, attempt, generation, cancelled,
                              std::move(direct));
}

asio::awaitable<ProxyLaneResult> PlanPath::discoverProxy(AppSettings settings, NetworkFingerprint fingerprint,
                                                         ServerDirectory directory) {
  const auto lane = _ctx.deps.route.proxyLane;
  const auto planLane = _ctx.deps.route.planProxyLane;
  if (!lane && !planLane) co_return ProxyLaneResult{};
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  std::vector<Candidate> ranked = rankDirect(std::nullopt, settings.server, directory, fingerprint.id(),
                                             memory ? *memory : kNoMemory, _now(), 443);
  if (ranked.empty()) co_return ProxyLaneResult{};
  const ConnectFn connect = _ctx.deps.route.endpointConnect;
  ProxyRace race = [ranked, connect](ProxyConfig through) -> asio::awaitable<RaceResult> {
    RaceOptions options;
    options.proxy = std::move(through);
    RaceClockFn clock = startRaceClock();
    co_return co_await EndpointRace::run(ranked, connect, clock, options);
  };
  const std::string networkId = fingerprint.id();
  if (planLane) co_return co_await planLane(settings.proxyAutoDetect, networkId, std::move(race));
  co_return co_await lane->run(settings.proxyAutoDetect, networkId, std::move(race));
}

std::optional<SpeedEndpoint> PlanPath::nodePoint(const std::optional<std::string>& serverId) {
  // A point that did not answer is held for its hour, then offered again.
  if (!serverId || _hooks.nodeMeasureKnownMissing(*serverId)) return std::nullopt;
  return nodeMeasureEndpointFor(serverId, _ctx.deps.tuning.nodeMeasureLive, planDir().endpoints());
}

ServerDirectory PlanPath::planDir() { return planDirectory(_directories.dir(), true); }

PlanPath::PlanRanking PlanPath::planRanking(const AppSettings& settings,
                                            const NetworkFingerprint& fingerprint, MillisTime now,
                                            const ServerDirectory& directory) {
  PlanRanking out;
  out.ports = _pick.portOrder(settings, fingerprint, now);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _pick.memoryOrNone();
  // The plan puts no server last: its stages try every server in turn.
  const std::optional<ServerDirectory> planned = directory;
  out.ranked = DirectRanking{settings.server, planned, fingerprint.id(), memory ? *memory : kNoMemory, now,
                             std::nullopt}
                   .rankFirst(out.ports);
  return out;
}

PlanPath::PlanFirstServer PlanPath::planFirstServer(const AppSettings& settings, const AutoCapsV1& caps,
                                                    const NetworkFingerprint& fingerprint,
                                                    const std::optional<ProxyConfig>& proxy, MillisTime now) {
  ServerDirectory directory = planDir();
  PlanRanking ranking = planRanking(settings, fingerprint, now, directory);
  PlanFirstServer out;
  out.ranked = ranking.ranked;
  // A preview is never sent: its id needs no secure source, but one serves.
  const AutoPlanBuild preview = buildAutoPlan(autoPlanInput({.caps = caps,
                                                             .directory = std::move(directory),
                                                             .fallbackDirect = settings.proxyFallbackDirect,
                                                             .nowMs = now.time_since_epoch().count(),
                                                             .onlyServerId = forcedServerId(settings.server),
                                                             .planId = newAutoPlanId(planRandom()),
                                                             .ports = std::move(ranking.ports),
                                                             .proxied = proxy.has_value(),
                                                             .ranked = std::move(ranking.ranked)}));
  out.serverId = planFirstTargetOf(preview);
  return out;
}

asio::awaitable<std::optional<EvidenceContext>> PlanPath::evidenceContext(
    std::optional<std::string> accountScope, std::optional<Candidate> first, NetworkFingerprint fingerprint,
    std::optional<ProxyConfig> proxy, AutoCapsV1 caps, AutoLearning learning) {
  const auto digests = _ctx.deps.tuning.evidenceDigests;
  if (!first || !accountScope || !fingerprint.publicPrefix || !digests) co_return std::nullopt;
  const std::string proxyText = proxy ? proxy->host() + ":" + std::to_string(proxy->port()) : "";
  // Both direct kinds are one route: the server reached by its name or by
  // its address; the address's own digest is kept as the twin.
  const bool relay = first->endpoint.kind == EndpointKind::relay;
  const std::string serverId = first->endpoint.serverId;
  auto pair = co_await digests->digests(fingerprint, proxyText, relay ? "relay" : "directName", serverId);
  if (!pair) co_return std::nullopt;
  std::vector<std::string> twins;
  if (!relay) {
    const auto byAddress = co_await digests->digests(fingerprint, proxyText, "directIp", serverId);
    if (byAddress && byAddress->routeDigest != pair->routeDigest) twins.push_back(byAddress->routeDigest);
  }
  EvidenceContext context;
  context.accountScope = *accountScope;
  context.networkDigest = pair->networkDigest;
  context.routeDigest = pair->routeDigest;
  context.transport = fingerprint.transport;
  context.proxy = proxy.has_value();
  // The helper is the only plan host here: every link files its evidence
  // under "helper", and the version names its data path, not its build.
  context.engineId = "helper";
  context.engineVersion = autoEngineVersionFor(context.engineId);
  context.policyRevision = 1;
  context.cap = EvidenceCap::fromSnapshot(learning.speedPolicy);
  context.cpuClass = cpuClassNow();
  context.engineBuild = std::to_string(caps.engineBuild);
  context.twinRouteDigests = std::move(twins);
  co_return context;
}

void PlanPath::_dropPlanSession(const AttemptRef& attempt) {
  const std::shared_ptr<Session>& current = _session();
  if (!current || current->attempt != attempt || current->connected) return;
  auto session = _hooks.exchangeSession(nullptr);
  _hooks.endSessionStats(*session, false);
}

void PlanPath::_stopOvertaken(const std::string& planId) {
  _log("auto plan " + planId + ": stopped while it was sent, stopping it");
  auto engine = _ctx.deps.engine;
  auto log = _ctx.deps.log;
  rt::spawn(_ctx.deps.executor,
            [](std::shared_ptr<VpnEngine> engine, std::shared_ptr<AppLog> log,
               std::string planId) -> asio::awaitable<void> {
              try {
                co_await engine->disconnect();
              } catch (const std::exception& e) {
                if (log) log->write("auto plan " + planId + ": stop failed (" + errorTypeName(e) + ")");
              }
            }(engine, log, planId));
}

// ---- the user test's reconnect -----------------------------------------------------

bool PlanPath::runAutoUserTest() {
  // 1.
  if (!_run || !_run->driver || !_run->driver->userTestOffered()) return false;
  PlanRun& run = *_run;
  const std::optional<AutoExperimentRequest>& asked = run.driver->request();
  if (!asked) return false;
  const AutoExperimentRequest request = *asked;
  const AutoLane lane = run.connectedLane.value_or(AutoLane::tcpPrimary);
  // 2. The session already carries what the test needs.
  if (!experimentSessionCheck(request, lane, _display.status().effective)) {
    // The run is held while its test runs: a later plan may take the slot.
    rt::spawn(
        _ctx.deps.executor,
        [](PlanPath* self, rt::LifeToken::View life, std::shared_ptr<PlanRun> held) -> asio::awaitable<void> {
          if (life.alive()) co_await self->_hooks.startUserTest(*held);
        }(this, _ctx.life.view(), _run.shared()));
    return true;
  }
  // 3. Another lane's test, or the run's one reconnect already spent.
  if ((request.lane != AutoLane::tcpPrimary && request.lane != lane) || run.userTestReconnected) return false;
  // 4.
  run.userTestReconnected = true;
  _log("auto experiment: reconnecting on " + (request.pair ? request.pair->toString() : std::string("(?)")) +
       " for the test");
  _userTestReconnect = UserTestReconnect{_now(), run.context ? run.context->key() : std::string(), request};
  _hooks.detachReconnect([this] { return _reconnectForUserTest(); },
                         "auto experiment: the reconnect for the test failed");
  return true;
}

asio::awaitable<void> PlanPath::_reconnectForUserTest() {
  auto life = _ctx.life.view();
  // 1. The helper gave the session to another client: nothing to renew.
  if (_pipeline.remoteDisconnected()) {
    _userTestReconnect.reset();
    co_return;
  }
  // 2-3.
  AttemptRef attempt = _session() ? _session()->attempt : nullptr;
  const std::int64_t generation = _ctx.generation();
  std::exception_ptr failure;
  try {
    co_await _hooks.disconnectKeepingIntent();
    // 4. A user action during the disconnect moved the generation further:
    // it wins.
    if (life.alive() && _mounted() && _ctx.generation() == generation + 1 &&
        !_pipeline.remoteDisconnected()) {
      if (!attempt)
        attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, _ctx.generation()});
      co_await _hooks.connectAgain(attempt);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // 5. The plan connect took it first; what is left goes.
  if (life.alive()) _userTestReconnect.reset();
  if (failure) std::rethrow_exception(failure);
}

std::optional<AutoExperimentRequest> PlanPath::takeUserTestReconnect(
    const std::optional<EvidenceContext>& context, MillisTime now) {
  std::optional<UserTestReconnect> pending = std::exchange(_userTestReconnect, std::nullopt);
  if (!pending) return std::nullopt;
  std::optional<CpuCapacityClass> remembered;
  if (_ctx.deps.learning) remembered = cpuClassNamed(_ctx.deps.learning->lastCpuClass());
  // A restricted lane's test rides too: the restricted lanes' choice takes it.
  const auto ms = [](MillisTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  return userTestRiding(ms(pending->at), pending->contextKey, pending->request, context, remembered, ms(now));
}

}  // namespace qb::app
