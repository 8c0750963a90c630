// The controller's side of the connect road (ConnectRoad, connect_road.hpp):
// the entry point and a new attempt, the hooks the road takes, the
// hand-over of the launched session. The account check beside a fast
// connect, the stale directory wait and the manual proxy are SignIn's.

#include <algorithm>
#include <variant>

#include "app/connection/connection_controller.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> noRoad() { co_return; }

}  // namespace

asio::awaitable<void> ConnectionController::connect(ConnectOrigin origin) {
  if (origin == ConnectOrigin::wakeRecovery) co_return;
  if (origin == ConnectOrigin::startupAutoConnect && !_settings().load().autoConnect) co_return;
  co_await _startConnect(origin);
}

// Not a coroutine: the steps before the road happen now, in the caller's
// loop step, and the caller receives the road itself.
asio::awaitable<void> ConnectionController::_startConnect(ConnectOrigin origin) {
  if (state().busy) return noRoad();
  _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{origin, _generation});
  // An explicit connect lifts the block a remote disconnect left.
  _pipeline.clearRemoteDisconnect();
  _retries.cancelRetries();
  _routes.startConnect();
  if (state().mode != ConnectMode::normal || state().offer)
    _publish({.mode = ConnectMode::normal, .offer = kClear});
  return _road._connect(_attempt, {});
}

bool ConnectionController::_mayDispatch(const AttemptRef& attempt) const {
  // A wake-recovery attempt is never current here, so its launch budget and
  // deadline never come into play.
  return _isCurrent(attempt);
}

ConnectRoad::Hooks ConnectionController::_roadHooks() {
  ConnectRoad::Hooks hooks;
  hooks.plan = [this](PlanInput in) { return _tuning._plan(in); };
  hooks.connectionProbe = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                                 const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _tuning._connectionProbe(pick, proxy, fingerprint);
  };
  hooks.mtuSeed = [this](const PortPick& pick, const std::optional<ProxyConfig>& proxy,
                         const rt::SharedTask<NetworkFingerprint>& fingerprint) {
    return _tuning._mtuSeed(pick, proxy, fingerprint);
  };
  hooks.sizeSeeds = [this](const CapabilitySet& caps, const NetworkFingerprint& fingerprint,
                           const std::string& serverId) {
    return _tuning._sizeSeedsFor(caps, fingerprint, serverId);
  };
  hooks.cdnChosen = [this](const AppSettings& settings) { return _restricted.cdnChosen(settings); };
  hooks.cdnUsable = [this](const AppSettings& settings, const CapabilitySet& caps) {
    return _restricted.cdnUsable(settings, caps);
  };
  hooks.rememberedCdnRoute = [this] { return _remembered.rememberedCdnRoute(); };
  hooks.endRestricted = [this](bool connected) { _restricted.endRestricted(connected); };
  hooks.handOver = [this](const std::shared_ptr<Session>& session, bool killSwitch) {
    _handOver(session, killSwitch);
  };
  hooks.dropSession = [this](const std::shared_ptr<Session>& session) { _dropLaunched(session); };
  hooks.pickFailed = [this] {
    if (_sweep) _sweep->connectFailed();
  };
  hooks.remoteDisconnected = [this] { return _pipeline.remoteDisconnected(); };
  hooks.settingsTaken = [this] { _pipeline.forgetSessionSettings(); };
  hooks.planGate = [this](const AppSettings& settings) { return _planGate(settings); };
  hooks.connectPlan = [this](const AppSettings& settings, const AutoCapsV1& caps, AttemptRef attempt,
                             std::int64_t generation) {
    return _connectPlan(settings, caps, std::move(attempt), generation);
  };
  hooks.startTcpOff = [this](const AppSettings& settings) { return _restricted.startTcpOff(settings); };
  hooks.loadRemembered = [this](const AppSettings& settings) { return _remembered.loadRemembered(settings); };
  hooks.connectRestricted = [this](const AppSettings& settings, AttemptRef attempt, RouteSet skip) {
    return _restricted.connectRestricted(settings, std::move(attempt), std::move(skip));
  };
  hooks.offerRestricted = [this](std::int64_t generation, std::optional<ProxyConfig> proxy,
                                 std::string source, bool accountUnverified) {
    return _restricted.offerRestricted(generation, std::move(proxy), std::move(source), accountUnverified);
  };
  hooks.proxy = [this] { return _proxy(); };
  hooks.fingerprint = [this](const std::optional<ProxyConfig>& proxy) { return _fingerprint(proxy); };
  hooks.pick = [this](const AppSettings& settings, std::optional<ProxyConfig> proxy,
                      rt::SharedTask<NetworkFingerprint> fingerprint, RouteSet skip) {
    if (_deps.route.scriptedPick) return _deps.route.scriptedPick(proxy.has_value());
    return _road._pick(settings, std::move(proxy), std::move(fingerprint), std::move(skip));
  };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return _refreshAccount(std::move(proxy));
  };
  hooks.checkAccountBeside = [this](std::int64_t generation) { _signIn.checkAccountBeside(generation); };
  hooks.apiUnverified = [this] { return _signIn.apiUnverified(); };
  hooks.awaitStaleDirectory = [this] { return _signIn.awaitStaleDirectory(); };
  hooks.runPortRetry = [this] { return _retries.runPortRetry(); };
  return hooks;
}

void ConnectionController::_handOver(const std::shared_ptr<Session>& session, bool killSwitch) {
  if (_session) _endSessionStats(*_session, true);
  _session = session;
  _display.handOver();
  _sessionKillSwitch = killSwitch;
}

void ConnectionController::_dropLaunched(const std::shared_ptr<Session>& session) {
  if (_session != session) return;
  auto dropped = std::exchange(_session, nullptr);
  _endSessionStats(*dropped, false);
}

// ---- the fast connect's stop when its parallel sign-in is refused -----------

asio::awaitable<void> ConnectionController::_disconnectFor(SessionStop endedBy) {
  auto log = _deps.log;
  DisconnectOptions options{.endedBy = std::move(endedBy)};
  try {
    co_await disconnect(std::move(options));
  } catch (const std::exception& e) {
    if (log) log->write("fast connect: the disconnect failed (" + errorTypeName(e) + ")");
  }
}

}  // namespace qb::app
