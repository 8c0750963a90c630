// The Automatic plan connect: the manual proxy, the credentials, the account
// and the directory checked as the connect road checks them, a proxy looked
// for first on a network known to need one, then one plan sent (plan_send.cpp).
// Beside it the small operations of the plan path: the plan's directory and
// ranking, the evidence context, the plan session and its drop.

#include <algorithm>

#include "app/connection/connection_controller.hpp"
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

asio::awaitable<bool> ConnectionController::_connectPlan(const AppSettings& settingsIn,
                                                         const AutoCapsV1& capsIn, AttemptRef attempt,
                                                         std::int64_t generation) {
  const AppSettings settings = settingsIn;
  const AutoCapsV1 caps = capsIn;
  auto life = _life.view();
  PlanCancelled cancelled = [this, life, attempt, generation] {
    return !life.alive() || _generation != generation || !_isCurrent(attempt);
  };
  // 1. The manual proxy and its check.
  std::optional<ProxyConfig> proxy = co_await _proxy();
  if (cancelled()) co_return false;
  std::optional<std::string> fallback;
  if (proxy) {
    const ProxyChecker checker = _checker();
    const ProxyCheck check = co_await checker(*proxy);
    if (cancelled()) co_return false;
    if (check != ProxyCheck::ok) {
      if (!settings.proxyFallbackDirect) {
        _road._proxyFailed(check);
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
  if (_road._fastGate(proxy.has_value() || fallback.has_value())) {
    _signIn.checkAccountBeside(generation);
  } else {
    const bool ok = co_await _refreshAccount(proxy);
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
    const NetworkFingerprint fingerprint = co_await _fingerprint(std::nullopt).wait();
    if (cancelled()) co_return false;
    const NetworkFlags* flags = _tuning._peekFlags(fingerprint.id());
    if (flags && flags->proxyRequired) {
      ServerDirectory directory = planDirectory(_dir());
      ProxyLaneResult found = co_await _discoverProxy(settings, fingerprint, std::move(directory));
      if (cancelled()) co_return false;
      if (found.ok() && found.config) {
        // A named value: the compiler mishandles a braced temporary as a
        // coroutine's argument inside co_await.
        SendPlanOptions options{.laneBTried = true, .proxySource = found.source, .strictProxy = true};
        co_return co_await _sendPlan(settings, caps, *credentials, found.config, attempt, generation,
                                     cancelled, std::move(options));
      }
    }
  }
  // 6. The plan through the proxy in use, or direct.
  SendPlanOptions direct;
  co_return co_await _sendPlan(settings, caps, *credentials, proxy, attempt, generation, cancelled,
                               std::move(direct));
}

asio::awaitable<ProxyLaneResult> ConnectionController::_discoverProxy(AppSettings settings,
                                                                      NetworkFingerprint fingerprint,
                                                                      ServerDirectory directory) {
  const auto lane = _deps.route.proxyLane;
  if (!lane) co_return ProxyLaneResult{};
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  std::vector<Candidate> ranked = rankDirect(std::nullopt, settings.server, directory, fingerprint.id(),
                                             memory ? *memory : kNoMemory, _now(), 443);
  if (ranked.empty()) co_return ProxyLaneResult{};
  const ConnectFn connect = _deps.route.endpointConnect;
  ProxyRace race = [ranked, connect](ProxyConfig through) -> asio::awaitable<RaceResult> {
    RaceOptions options;
    options.proxy = std::move(through);
    RaceClockFn clock = startRaceClock();
    co_return co_await EndpointRace::run(ranked, connect, clock, options);
  };
  const std::string networkId = fingerprint.id();
  co_return co_await lane->run(settings.proxyAutoDetect, networkId, std::move(race));
}

std::optional<SpeedEndpoint> ConnectionController::_nodePoint(const std::optional<std::string>& serverId) {
  // A point that did not answer is held for its hour, then offered again.
  if (!serverId || _measures.nodeMeasureKnownMissing(*serverId)) return std::nullopt;
  return nodeMeasureEndpointFor(serverId, _deps.tuning.nodeMeasureLive, _planDir().endpoints());
}

ServerDirectory ConnectionController::_planDir() { return planDirectory(_dir(), true); }

ConnectionController::PlanRanking ConnectionController::_planRanking(const AppSettings& settings,
                                                                     const NetworkFingerprint& fingerprint,
                                                                     MillisTime now,
                                                                     const ServerDirectory& directory) {
  PlanRanking out;
  out.ports = _road._portOrder(settings, fingerprint, now);
  static const EndpointMemory kNoMemory;
  const EndpointMemory* memory = _road._memoryOrNone();
  // The plan puts no server last: its stages try every server in turn.
  const std::optional<ServerDirectory> planned = directory;
  out.ranked = DirectRanking{settings.server, planned, fingerprint.id(), memory ? *memory : kNoMemory, now,
                             std::nullopt}
                   .rankFirst(out.ports);
  return out;
}

asio::awaitable<std::optional<EvidenceContext>> ConnectionController::_evidenceContext(
    std::optional<std::string> accountScope, std::optional<Candidate> first, NetworkFingerprint fingerprint,
    std::optional<ProxyConfig> proxy, AutoCapsV1 caps, AutoLearning learning) {
  const auto digests = _deps.tuning.evidenceDigests;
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
  context.cpuClass = _cpuClassNow();
  context.engineBuild = std::to_string(caps.engineBuild);
  context.twinRouteDigests = std::move(twins);
  co_return context;
}

void ConnectionController::_dropPlanSession(const AttemptRef& attempt) {
  if (!_session || _session->attempt != attempt || _session->connected) return;
  auto session = std::exchange(_session, nullptr);
  _endSessionStats(*session, false);
}

void ConnectionController::_stopOvertaken(const std::string& planId) {
  _log("auto plan " + planId + ": stopped while it was sent, stopping it");
  auto engine = _deps.engine;
  auto log = _deps.log;
  rt::spawn(_deps.executor,
            [](std::shared_ptr<VpnEngine> engine, std::shared_ptr<AppLog> log,
               std::string planId) -> asio::awaitable<void> {
              try {
                co_await engine->disconnect();
              } catch (const std::exception& e) {
                if (log) log->write("auto plan " + planId + ": stop failed (" + errorTypeName(e) + ")");
              }
            }(engine, log, planId));
}

}  // namespace qb::app
