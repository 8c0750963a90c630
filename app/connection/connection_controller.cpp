#include "app/connection/connection_controller.hpp"

#include "app/connection/account_checks.hpp"
#include "app/connection/attempt_slot.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/connect_sequence.hpp"
#include "app/connection/connect_tuning.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/endpoint_sweep.hpp"
#include "app/connection/engine_errors.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/held_resume.hpp"
#include "app/connection/latency_measure.hpp"
#include "app/connection/line_test_records.hpp"
#include "app/connection/line_test_steps.hpp"
#include "app/connection/mtu_memory.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/network_cost.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_experiments.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/plan_redecide.hpp"
#include "app/connection/remembered_routes.hpp"
#include "app/connection/restricted_mode.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session.hpp"
#include "app/connection/session_end.hpp"
#include "app/connection/session_measure.hpp"
#include "app/connection/session_stats.hpp"
#include "app/connection/setup_readiness.hpp"
#include "app/connection/sign_in.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "app/connection/status_pipeline.hpp"
#include "app/connection/test_now.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

VpnStatus plainStatus(VpnState state, std::optional<std::string> serverId) {
  VpnStatus s;
  s.state = state;
  s.serverId = std::move(serverId);
  return s;
}

ConnectionViewState ConnectionController::_initialState() const {
  ConnectionViewState s;
  s.vpn = plainStatus(VpnState::disconnected);
  if (_deps.settings) s.account = _deps.settings->loadAccountCache();
  s.accountStale = true;
  return s;
}

const ConnectionViewState& ConnectionController::build() {
  if (_built) return state();
  _built = true;
  // 1. The engine's statuses.
  _pipeline.subscribe();
  // 2. The settings (a kill switch turned off lifts a held block).
  if (_deps.settingsController) {
    _settingsSub = _deps.settingsController->observable().listen(
        [this](const AppSettings& previous, const AppSettings& next) {
          _ends.onSettingsChanged(previous, next);
        });
  }
  // 3. Signing out drops the wish to be connected; signing in may resume a
  // held block.
  _signIn.listen();
  // 4, 5. The passive sweep hears of every state change.
  _sweeps.start();
  _selfSub =
      _state.listen([this](const ConnectionViewState&, const ConnectionViewState&) { _sweeps.update(); });
  // 6. The tear-down runs from `tearDown` or the destructor.
  // 7. A session that runs already (started earlier, or by the command-line
  // client) shows at start.
  _firstStatus();
  // 8.
  _state.set(_initialState());
  return state();
}

void ConnectionController::_firstStatus() {
  auto engine = _deps.engine;
  auto life = _life.view();
  rt::spawn(_deps.executor,
            [](ConnectionController* self, std::shared_ptr<VpnEngine> engine,
               rt::LifeToken::View life) -> asio::awaitable<void> {
              VpnStatus status = co_await engine->currentStatus();
              if (!life.alive()) co_return;
              self->_display.take(status);
              self->_pipeline.trackSessionSettings(status.state);
              self->_publish({.vpn = self->_display.shown(status)});
              self->_ends.resumeHeldBlock(status);
            }(this, std::move(engine), life));
}

void ConnectionController::tearDown() {
  if (!_built || _tornDown) return;
  _tornDown = true;
  _slot.clearIntent();
  _display.stopTimer();
  _pipeline.stop();
  _accounts.stopRefreshWindow();
  _accounts.cancelCheck();
  _accounts.cancelProtectedRefresh();
  // Every timer the controller owns, the retries' too.
  _retries.stopTimers();
  if (const auto& session = _slot.session()) _stats.stopSessionStats(*session);
  // The experiment's ticker is a timer of the controller's too.
  if (const auto& run = _planPath.run()) _planPath.stopPlanDriver(*run);
  _sweeps.dispose();
  _settingsSub.cancel();
  _signIn.stop();
  _selfSub.cancel();
  _life.end();
}

asio::awaitable<LineTestTarget> ConnectionController::lineTestTarget(std::optional<ProxyConfig> proxy) {
  return _lineTest.lineTestTarget(std::move(proxy));
}

asio::awaitable<std::optional<LineTestPathAnswer>> ConnectionController::lineTestPathMtu(
    LineTestTarget target, bool viaProxy) {
  return _lineTest.lineTestPathMtu(std::move(target), viaProxy);
}

void ConnectionController::_publish(const ConnectionViewState::Changes& changes) {
  _state.set(_state.value().copyWith(changes));
}

// ---- collaborators -----------------------------------------------------------

NetworkFingerprints::Tunnel ConnectionController::_fingerprintTunnel() const {
  const auto& session = _slot.session();
  NetworkFingerprints::Tunnel tunnel{session != nullptr, _display.status().state, std::nullopt};
  if (session) tunnel.sessionFingerprint = session->entry.fingerprint;
  return tunnel;
}

void ConnectionController::_save(Session& session) {
  if (!mounted() || !_deps.diagnostics) return;
  try {
    _deps.diagnostics->upsert(session.entry);
  } catch (const std::exception& e) {
    _log("diagnostics: the session record was not saved (" + errorTypeName(e) + ")");
  }
}

void ConnectionController::_scheduleMemorySave() {
  if (_deps.endpointMemory) _memory().scheduleSave();
}

StatusNotes::Hooks ConnectionController::_notesHooks() {
  StatusNotes::Hooks h;
  h.save = [this](Session& session) { _save(session); };
  h.noteCpuSample = [this](const CpuSampleV1& sample, std::optional<bool> quiet) {
    _notes.noteCpuSample(sample, quiet);
  };
  h.planCpuNotes = [this](const CpuSampleV1& sample) {
    _planPath.noteAccelPressure();
    // Whether the helper reports the machine's load shapes the run's UDP note.
    _planPath.noteMachineLoad(sample.systemBusyFraction.has_value());
  };
  return h;
}

StatusPipeline::Hooks ConnectionController::_pipelineHooks() {
  StatusPipeline::Hooks h;
  h.endSession = [this] { return _slot.exchangeSession(nullptr); };
  h.retire = [this] {
    _slot.clearIntent();
    _slot.retire();
    _road.abandon();
  };
  h.isCurrent = [this](const AttemptRef& attempt) { return _slot.isCurrent(attempt); };
  h.keepIntent = [this](ConnectOrigin origin) { _slot.keepIntent(origin); };
  h.signIn = [this] { return _signIn.pendingCheck(); };
  h.save = [this](Session& session) { _save(session); };
  h.logSessionEnd = [this](const VpnStatus& status) { _notes.logSessionEnd(status); };
  h.resumeHeldBlock = [this](const VpnStatus& status) { _ends.resumeHeldBlock(status); };
  h.cancelProtectedRefresh = [this] { _accounts.cancelProtectedRefresh(); };
  h.startAccountRefreshWindow = [this] { _accounts.startAccountRefreshWindow(); };
  h.refreshWhenProtected = [this] { _accounts.refreshWhenProtected(); };
  h.noteCpuStatus = [this](const VpnStatus& status) { _notes.noteCpuStatus(status); };
  h.planStatus = [this](const VpnStatus& status) {
    if (const auto& run = _planPath.run()) _planPath.onPlanStatus(*run, status);
  };
  h.checkPlanEnd = [this](const std::shared_ptr<Session>& session, const std::string& planId,
                          const VpnStatus& status) { _planPath.checkPlanEnd(session, planId, status); };
  h.endAutomaticAndRestricted = [this] { _ends.endAutomaticAndRestricted(); };
  h.endSessionStats = [this](Session& session, bool save) { _stats.endSessionStats(session, save); };
  h.startSessionStats = [this](Session& session) { _stats.startSessionStats(session); };
  h.dropSetup = [this](Session& session) { _setup.dropSetup(session); };
  h.startSetup = [this](Session& session, const VpnStatus& status) { _setup.startSetup(session, status); };
  h.replanSetup = [this](Session& session, const VpnStatus& status) { _setup.replanSetup(session, status); };
  h.checkSetup = [this](Session& session, const VpnStatus& status) { _setup.checkSetup(session, status); };
  h.publishLaneNotes = [this](Session& session, const VpnStatus& status) {
    _notes.publishLaneNotes(session, status);
  };
  h.rememberRestricted = [this](Session& session, const VpnStatus& status) {
    _remembered.rememberRestricted(session, status);
  };
  h.endRestricted = [this](bool connected) { _restricted.endRestricted(connected); };
  h.verifyAfterRestricted = [this](Session& session, const std::optional<ProxyConfig>& proxy) {
    _restricted.verifyAfterRestricted(session, proxy);
  };
  h.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                        const std::optional<std::string>& serverId) {
    _stats.recordBand(entry, outcome, serverId);
  };
  h.onEngineError = [this](const std::shared_ptr<Session>& session, const VpnStatus& status) {
    _errors.onEngineError(session, status);
  };
  h.instantDrop = [this](const Session& session, const VpnStatus& status) {
    return _errors.instantDrop(session, status);
  };
  h.safeRedecide = [this](std::shared_ptr<Session> session, bool confirm) {
    return _redecision.safeRedecide(std::move(session), confirm);
  };
  return h;
}

MtuWork::Hooks ConnectionController::_mtuHooks() {
  MtuWork::Hooks hooks;
  hooks.quickTestCovered = [this](std::shared_ptr<Session> session) {
    return _measures.quickTestCovered(std::move(session));
  };
  hooks.measure = [this](std::shared_ptr<Session> session, bool duringSetup) {
    return _measures.measure(std::move(session), duringSetup);
  };
  hooks.reconnect = [this](bool trial) { return _reconnectForMtu(trial); };
  hooks.detachReconnect = [this](std::function<asio::awaitable<void>()> step, std::string failed) {
    _testNow.detachReconnect(std::move(step), std::move(failed));
  };
  hooks.beginTest = [this] { _measures.beginLegacyTest(); };
  hooks.endTest = [this] { _measures.endLegacyTest(); };
  hooks.save = [this](Session& session) { _save(session); };
  hooks.scheduleMemorySave = [this] { _scheduleMemorySave(); };
  hooks.proxy = [this] { return _proxy(); };
  hooks.fingerprint = [this](const std::optional<ProxyConfig>& proxy) { return _fingerprint(proxy); };
  return hooks;
}

RestrictedMode::Hooks ConnectionController::_restrictedHooks() {
  RestrictedMode::Hooks hooks;
  hooks.newAttempt = [this] { return _slot.beginAttempt(ConnectOrigin::manual); };
  hooks.rememberedPick = [this](AppSettings settings, std::optional<ProxyConfig> proxy,
                                NetworkFingerprint fingerprint) {
    return _remembered.rememberedPick(std::move(settings), std::move(proxy), std::move(fingerprint));
  };
  hooks.forgetRemembered = [this] { _remembered.forgetRemembered(); };
  hooks.runPortRetry = [this] { return _retries.runPortRetry(); };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return _refreshAccount(std::move(proxy));
  };
  return hooks;
}

EngineErrors::Hooks ConnectionController::_errorHooks() {
  EngineErrors::Hooks hooks;
  hooks.save = [this](Session& session) { _save(session); };
  hooks.connectFailed = [this] { _sweeps.connectFailed(); };
  hooks.scheduleMemorySave = [this] { _scheduleMemorySave(); };
  hooks.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                            const std::optional<std::string>& serverId) {
    _stats.recordBand(entry, outcome, serverId);
  };
  hooks.clearConnectedIntent = [this] { _slot.clearIntent(); };
  hooks.endRestricted = [this](bool connected) { _restricted.endRestricted(connected); };
  hooks.scheduleRestrictedRetry = [this](const AttemptRef& attempt, RouteSet skip) {
    _restricted.scheduleRestrictedRetry(attempt, std::move(skip));
  };
  hooks.restrictedFailure = [this](const std::shared_ptr<Session>& session, const VpnStatus& status,
                                   const std::string& code, ErrorClass cls) {
    _restricted.onRestrictedEngineFailure(session, status, code, cls);
  };
  hooks.proxy = [this] { return _proxy(); };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return _refreshAccount(std::move(proxy));
  };
  return hooks;
}

// ---- the forwards to the components ----------------------------------------

boost::asio::awaitable<void> ConnectionController::connect(ConnectOrigin origin) {
  return _sequence.connect(origin);
}

boost::asio::awaitable<void> ConnectionController::disconnect(DisconnectOptions options) {
  return _ends.disconnect(options);
}

boost::asio::awaitable<void> ConnectionController::reconnect() { return _ends.reconnect(); }

boost::asio::awaitable<void> ConnectionController::measureLatencies() {
  return _latencies.measureLatencies();
}

std::optional<std::string> ConnectionController::serverLabel(const std::string& id) {
  return _directories.serverLabel(id);
}

void ConnectionController::setForeground(bool foreground) { _sweeps.setForeground(foreground); }

void ConnectionController::clearConnectedIntent() { _slot.clearIntent(); }

boost::asio::awaitable<LoginResult> ConnectionController::login(std::string user, std::string password) {
  return _signIn.login(std::move(user), std::move(password));
}

boost::asio::awaitable<void> ConnectionController::logout() { return _signIn.logout(); }

boost::asio::awaitable<bool> ConnectionController::refreshAccount() { return _signIn.refreshAccount(); }

boost::asio::awaitable<bool> ConnectionController::checkAccount() { return _accounts.checkAccount(); }

boost::asio::awaitable<std::optional<bool>> ConnectionController::recheckMtu() { return _mtu.recheckMtu(); }

boost::asio::awaitable<ManualMtuAdvice> ConnectionController::manualMtuAdvice(AppSettings settings) {
  return _mtu.manualMtuAdvice(std::move(settings));
}

boost::asio::awaitable<void> ConnectionController::connectRestricted() {
  return _restricted.connectRestricted();
}

void ConnectionController::declineRestricted() { _restricted.declineRestricted(); }

boost::asio::awaitable<void> ConnectionController::_reconnectForMtu(bool trial) {
  return _ends.reconnectForMtu(trial);
}

std::vector<VpnServer> ConnectionController::_servers() { return _directories.servers(); }

boost::asio::awaitable<std::optional<ProxyConfig>> ConnectionController::_proxy() const {
  return _signIn.proxy();
}

boost::asio::awaitable<void> ConnectionController::_fingerprintLookupsDone() {
  return _fingerprintCache.fingerprintLookupsDone();
}

rt::SharedTask<NetworkFingerprint> ConnectionController::_fingerprint(
    const std::optional<ProxyConfig>& proxy) {
  return _fingerprintCache.fingerprint(proxy);
}

boost::asio::awaitable<bool> ConnectionController::_refreshAccount(std::optional<ProxyConfig> proxy) {
  return _accounts.refreshAccount(std::move(proxy));
}

boost::asio::awaitable<void> ConnectionController::_disconnectFor(SessionStop endedBy) {
  return _sequence.disconnectFor(std::move(endedBy));
}

boost::asio::awaitable<void> ConnectionController::runTestNow() { return _testNow.runTestNow(); }

boost::asio::awaitable<void> ConnectionController::forgetLearned() { return _testNow.forgetLearned(); }

bool ConnectionController::tuningDiffersFromSession(const AppSettings& settings) const {
  return _pipeline.tuningDiffersFromSession(settings);
}

MtuAdvice ConnectionController::testNowMtuAdvice(std::optional<int> measured, int profileMtu) noexcept {
  return TestNow::testNowMtuAdvice(measured, profileMtu);
}

bool ConnectionController::_signedIn() const { return _signIn.signedIn(); }

FailedRoute ConnectionController::_failedRoute(const Session& session) {
  return EngineErrors::failedRoute(session);
}

std::optional<ServerEndpoint> ConnectionController::_ipBesideName(
    const ServerEndpoint& endpoint, const std::vector<ServerEndpoint>& endpoints) {
  return EngineErrors::ipBesideName(endpoint, endpoints);
}

const std::optional<ServerDirectory>& ConnectionController::_dir() { return _directories.dir(); }

std::optional<std::string> ConnectionController::_costNetOf(const NetworkFingerprint& fp) {
  return costNetOf(fp);
}

boost::asio::awaitable<CapabilitySet> ConnectionController::engineCapabilities() {
  return _road._capabilities();
}

}  // namespace qb::app
