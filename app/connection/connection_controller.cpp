/*
 * Assembles the connection controller from its components, starts it, stops it and forwards its
 * public calls. `build` subscribes to the engine, the settings and the sign-in, and a spawned task
 * asks for the engine's current status; what that finds goes through the display to `_publish`,
 * which replaces the view state held in `_state`. The components in `_parts` know little of each
 * other: each set of hooks here turns one component's request into a call on another. `tearDown`
 * undoes `build` and ends `_life`, the token that late continuations check. The public methods at
 * the end hand their work to the component that owns it.
 */
#include "app/connection/connection_controller.hpp"

#include "app/connection/controller_parts.hpp"
#include "app/connection/line_test_records.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

// Sets just the state and the server; the other fields of the status keep their defaults. Without
// a server id, as in `_initialState`, the status names none.
VpnStatus plainStatus(VpnState state, std::optional<std::string> serverId) {
  VpnStatus s;
  s.state = state;
  s.serverId = std::move(serverId);
  return s;
}

// The cached account gives the view something to show before any check has run. It is marked stale
// in every case, so a cached account does not pass for a checked one; without a settings store the
// account stays at its default.
ConnectionViewState ConnectionController::_initialState() const {
  ConnectionViewState s;
  s.vpn = plainStatus(VpnState::disconnected);
  if (_deps.settings) s.account = _deps.settings->loadAccountCache();
  s.accountStale = true;
  return s;
}

// Works once: a later call returns the current state and subscribes nothing again. `_built` is set
// before the first subscription, so a call that comes back in during the start returns early too.
// It also stays set after `tearDown`, so a controller that was torn down is not started again.
const ConnectionViewState& ConnectionController::build() {
  if (_built) return state();
  _built = true;
  // 1. The engine's statuses.
  _parts->pipeline.subscribe();
  // 2. The settings (a kill switch turned off lifts a held block).
  if (_deps.settingsController) {
    // The listener passes both versions on, because what matters is the change between them and
    // not the new value alone. The subscription is kept so that `tearDown` can cancel it; the
    // listener captures `this` and must not outlive the controller.
    _settingsSub = _deps.settingsController->observable().listen(
        [this](const AppSettings& previous, const AppSettings& next) {
          _parts->ends.onSettingsChanged(previous, next);
        });
  }
  // 3. Signing out drops the wish to be connected; signing in may resume a
  // held block.
  _parts->signIn.listen();
  // 4, 5. The passive sweep hears of every state change.
  _parts->sweeps.start();
  // The two states are ignored here: the sweep is merely told that something changed.
  _selfSub = _state.listen(
      [this](const ConnectionViewState&, const ConnectionViewState&) { _parts->sweeps.update(); });
  // 6. The tear-down runs from `tearDown` or the destructor.
  // 7. A session that runs already (started earlier, or by the command-line
  // client) shows at start.
  _firstStatus();
  // 8.
  _state.set(_initialState());
  return state();
}

// The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
// parameters into its frame, while captures would stay in the closure, which may be gone when the
// status arrives. The frame's shared pointer also keeps the engine alive across the wait.
void ConnectionController::_firstStatus() {
  auto engine = _deps.engine;
  auto life = _life.view();
  rt::spawn(_deps.executor,
            [](ConnectionController* self, std::shared_ptr<VpnEngine> engine,
               rt::LifeToken::View life) -> asio::awaitable<void> {
              // The controller may end during this wait, so `self` may be touched only after the
              // life check that follows.
              VpnStatus status = co_await engine->currentStatus();
              if (!life.alive()) co_return;
              // The order counts: the display takes the status before it is asked what to show for
              // it, and a held block is resumed only after the view has the status.
              self->_parts->display.take(status);
              self->_parts->pipeline.trackSessionSettings(status.state);
              self->_publish({.vpn = self->_parts->display.shown(status)});
              self->_parts->ends.resumeHeldBlock(status);
            }(this, std::move(engine), life));
}

// Does nothing before `build` and nothing the second time, so an explicit call and the destructor
// may both reach it. The flag is set first, which also stops a call made from within one of the
// steps.
void ConnectionController::tearDown() {
  if (!_built || _tornDown) return;
  _tornDown = true;
  _parts->slot.clearIntent();
  _parts->display.stopTimer();
  _parts->pipeline.stop();
  _parts->accounts.stopRefreshWindow();
  _parts->accounts.cancelCheck();
  _parts->accounts.cancelProtectedRefresh();
  // Every timer the controller owns, the retries' too.
  _parts->retries.stopTimers();
  // A controller may be torn down with no session and no plan run, so both are tested before their
  // timers are stopped.
  if (const auto& session = _parts->slot.session()) _parts->stats.stopSessionStats(*session);
  // The experiment's ticker is a timer of the controller's too.
  if (const auto& run = _parts->planPath.run()) _parts->planPath.stopPlanDriver(*run);
  _parts->sweeps.dispose();
  _settingsSub.cancel();
  _parts->signIn.stop();
  _selfSub.cancel();
  // From here on the life views handed out earlier report the end: a status that `_firstStatus`
  // still waits for is dropped when it arrives.
  _life.end();
}

// Not a coroutine: it returns the component's own awaitable, as the other forwards below do, so no
// extra frame stands between the caller and the work.
asio::awaitable<LineTestTarget> ConnectionController::lineTestTarget(std::optional<ProxyConfig> proxy) {
  return _parts->lineTest.lineTestTarget(std::move(proxy));
}

asio::awaitable<std::optional<LineTestPathAnswer>> ConnectionController::lineTestPathMtu(
    LineTestTarget target, bool viaProxy) {
  return _parts->lineTest.lineTestPathMtu(std::move(target), viaProxy);
}

// Callers name only the fields they change; the rest come from the current state. `_firstStatus`,
// for one, passes `vpn` alone and leaves the account as it was.
void ConnectionController::_publish(const ConnectionViewState::Changes& changes) {
  _state.set(_state.value().copyWith(changes));
}

// ---- collaborators -----------------------------------------------------------

NetworkFingerprints::Tunnel ConnectionController::Parts::fingerprintTunnel() const {
  const auto& session = slot.session();
  // The state is the one the display holds, and the first field tells whether a session exists at
  // all. The session's fingerprint stays empty without one.
  NetworkFingerprints::Tunnel tunnel{session != nullptr, display.status().state, std::nullopt};
  if (session) tunnel.sessionFingerprint = session->entry.fingerprint;
  return tunnel;
}

// A failed save ends here with a log line, so the status, error and MTU work that calls it through
// the hooks goes on. After the controller's end, or without a diagnostics store, nothing is
// written.
void ConnectionController::Parts::save(Session& session) {
  if (!c.mounted() || !c._deps.diagnostics) return;
  try {
    c._deps.diagnostics->upsert(session.entry);
  } catch (const std::exception& e) {
    c._deps.writeLog("diagnostics: the session record was not saved (" + errorTypeName(e) + ")");
  }
}

void ConnectionController::Parts::scheduleMemorySave() {
  if (c._deps.endpointMemory) c._deps.endpointMemory->scheduleSave();
}

// The lambdas of this and the following hook sets capture `this` and look up the component when
// they are called, not when they are made. So components may refer to each other in a circle, but
// no hook may run before the component it names is constructed or after the parts are gone.
StatusNotes::Hooks ConnectionController::Parts::notesHooks() {
  StatusNotes::Hooks h;
  h.save = [this](Session& session) { save(session); };
  h.noteCpuSample = [this](const CpuSampleV1& sample, std::optional<bool> quiet) {
    notes.noteCpuSample(sample, quiet);
  };
  h.planCpuNotes = [this](const CpuSampleV1& sample) {
    planPath.noteAccelPressure();
    // Whether the helper reports the machine's load shapes the run's UDP note.
    planPath.noteMachineLoad(sample.systemBusyFraction.has_value());
  };
  return h;
}

StatusPipeline::Hooks ConnectionController::Parts::pipelineHooks() {
  StatusPipeline::Hooks h;
  // Puts null in the slot and hands the result of the exchange to the pipeline, so the slot holds
  // no session while the pipeline finishes the old one.
  h.endSession = [this] { return slot.exchangeSession(nullptr); };
  // The intent, the attempt and the road go together. Abandoning the road resets its token, so
  // `running()` turns false at once even if its coroutine has yet to finish.
  h.retire = [this] {
    slot.clearIntent();
    slot.retire();
    road.abandon();
  };
  h.isCurrent = [this](const AttemptRef& attempt) { return slot.isCurrent(attempt); };
  h.keepIntent = [this](ConnectOrigin origin) { slot.keepIntent(origin); };
  h.signIn = [this] { return signIn.pendingCheck(); };
  h.save = [this](Session& session) { save(session); };
  h.logSessionEnd = [this](const VpnStatus& status) { notes.logSessionEnd(status); };
  h.resumeHeldBlock = [this](const VpnStatus& status) { ends.resumeHeldBlock(status); };
  h.cancelProtectedRefresh = [this] { accounts.cancelProtectedRefresh(); };
  h.startAccountRefreshWindow = [this] { accounts.startAccountRefreshWindow(); };
  h.refreshWhenProtected = [this] { accounts.refreshWhenProtected(); };
  h.noteCpuStatus = [this](const VpnStatus& status) { notes.noteCpuStatus(status); };
  // A status that comes while no plan runs is dropped here. `checkPlanEnd` below has no such test:
  // it gets the session and the plan's id and is passed on with or without a run.
  h.planStatus = [this](const VpnStatus& status) {
    if (const auto& run = planPath.run()) planPath.onPlanStatus(*run, status);
  };
  h.checkPlanEnd = [this](const std::shared_ptr<Session>& session, const std::string& planId,
                          const VpnStatus& status) { planPath.checkPlanEnd(session, planId, status); };
  h.endAutomaticAndRestricted = [this] { ends.endAutomaticAndRestricted(); };
  h.endSessionStats = [this](Session& session, bool save) { stats.endSessionStats(session, save); };
  h.startSessionStats = [this](Session& session) { stats.startSessionStats(session); };
  h.dropSetup = [this](Session& session) { setup.dropSetup(session); };
  h.startSetup = [this](Session& session, const VpnStatus& status) { setup.startSetup(session, status); };
  h.replanSetup = [this](Session& session, const VpnStatus& status) { setup.replanSetup(session, status); };
  h.checkSetup = [this](Session& session, const VpnStatus& status) { setup.checkSetup(session, status); };
  h.publishLaneNotes = [this](Session& session, const VpnStatus& status) {
    notes.publishLaneNotes(session, status);
  };
  h.rememberRestricted = [this](Session& session, const VpnStatus& status) {
    remembered.rememberRestricted(session, status);
  };
  h.endRestricted = [this](bool connected) { restricted.endRestricted(connected); };
  h.verifyAfterRestricted = [this](Session& session, const std::optional<ProxyConfig>& proxy) {
    restricted.verifyAfterRestricted(session, proxy);
  };
  h.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                        const std::optional<std::string>& serverId) {
    stats.recordBand(entry, outcome, serverId);
  };
  h.onEngineError = [this](const std::shared_ptr<Session>& session, const VpnStatus& status) {
    errors.onEngineError(session, status);
  };
  // Unlike `onEngineError`, this one returns an answer, which the pipeline gets back unchanged.
  h.instantDrop = [this](const Session& session, const VpnStatus& status) {
    return errors.instantDrop(session, status);
  };
  // The session is taken by value and moved on, so the decision shares ownership of it and does
  // not lean on the caller's pointer.
  h.safeRedecide = [this](std::shared_ptr<Session> session, bool confirm) {
    return redecision.safeRedecide(std::move(session), confirm);
  };
  return h;
}

MtuWork::Hooks ConnectionController::Parts::mtuHooks() {
  MtuWork::Hooks hooks;
  hooks.quickTestCovered = [this](std::shared_ptr<Session> session) {
    return measures.quickTestCovered(std::move(session));
  };
  hooks.measure = [this](std::shared_ptr<Session> session, bool duringSetup) {
    return measures.measure(std::move(session), duringSetup);
  };
  hooks.reconnect = [this](bool trial) { return ends.reconnectForMtu(trial); };
  // The step comes as a function, not as a started awaitable, so `testNow` decides when it begins;
  // `failed` travels with it.
  hooks.detachReconnect = [this](std::function<asio::awaitable<void>()> step, std::string failed) {
    testNow.detachReconnect(std::move(step), std::move(failed));
  };
  hooks.beginTest = [this] { measures.beginLegacyTest(); };
  hooks.endTest = [this] { measures.endLegacyTest(); };
  hooks.save = [this](Session& session) { save(session); };
  hooks.scheduleMemorySave = [this] { scheduleMemorySave(); };
  hooks.proxy = [this] { return signIn.proxy(); };
  hooks.fingerprint = [this](const std::optional<ProxyConfig>& proxy) {
    return fingerprintCache.fingerprint(proxy);
  };
  return hooks;
}

RestrictedMode::Hooks ConnectionController::Parts::restrictedHooks() {
  RestrictedMode::Hooks hooks;
  // The new attempt counts as a manual connect, whatever the origin of the attempt before it.
  hooks.newAttempt = [this] { return slot.beginAttempt(ConnectOrigin::manual); };
  hooks.rememberedPick = [this](AppSettings settings, std::optional<ProxyConfig> proxy,
                                NetworkFingerprint fingerprint) {
    return remembered.rememberedPick(std::move(settings), std::move(proxy), std::move(fingerprint));
  };
  hooks.forgetRemembered = [this] { remembered.forgetRemembered(); };
  hooks.runPortRetry = [this] { return retries.runPortRetry(); };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return accounts.refreshAccount(std::move(proxy));
  };
  return hooks;
}

EngineErrors::Hooks ConnectionController::Parts::errorHooks() {
  EngineErrors::Hooks hooks;
  hooks.save = [this](Session& session) { save(session); };
  hooks.connectFailed = [this] { sweeps.connectFailed(); };
  hooks.scheduleMemorySave = [this] { scheduleMemorySave(); };
  hooks.recordBand = [this](const DiagnosticsEntry& entry, BandOutcome outcome,
                            const std::optional<std::string>& serverId) {
    stats.recordBand(entry, outcome, serverId);
  };
  hooks.clearConnectedIntent = [this] { slot.clearIntent(); };
  hooks.endRestricted = [this](bool connected) { restricted.endRestricted(connected); };
  hooks.scheduleRestrictedRetry = [this](const AttemptRef& attempt, RouteSet skip) {
    restricted.scheduleRestrictedRetry(attempt, std::move(skip));
  };
  // The error's code and class are passed along, so restricted mode works from the same verdict as
  // the error handling that calls it.
  hooks.restrictedFailure = [this](const std::shared_ptr<Session>& session, const VpnStatus& status,
                                   const std::string& code, ErrorClass cls) {
    restricted.onRestrictedEngineFailure(session, status, code, cls);
  };
  hooks.proxy = [this] { return signIn.proxy(); };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return accounts.refreshAccount(std::move(proxy));
  };
  return hooks;
}

// ---- the forwards to the components ----------------------------------------

boost::asio::awaitable<void> ConnectionController::connect(ConnectOrigin origin) {
  // The sequence's `connect` is a coroutine, so nothing happens until the caller awaits or spawns
  // the result. It drops a wake recovery, and a start-up connect while `autoConnect` is off.
  return _parts->sequence.connect(origin);
}

boost::asio::awaitable<void> ConnectionController::disconnect(DisconnectOptions options) {
  return _parts->ends.disconnect(options);
}

boost::asio::awaitable<void> ConnectionController::reconnect() { return _parts->ends.reconnect(); }

boost::asio::awaitable<void> ConnectionController::measureLatencies() {
  return _parts->latencies.measureLatencies();
}

std::optional<std::string> ConnectionController::serverLabel(const std::string& id) {
  return _parts->directories.serverLabel(id);
}

void ConnectionController::setForeground(bool foreground) { _parts->sweeps.setForeground(foreground); }

void ConnectionController::clearConnectedIntent() { _parts->slot.clearIntent(); }

boost::asio::awaitable<LoginResult> ConnectionController::login(std::string user, std::string password) {
  return _parts->signIn.login(std::move(user), std::move(password));
}

boost::asio::awaitable<void> ConnectionController::logout() { return _parts->signIn.logout(); }

// Goes through the sign-in, while the hooks above call the `refreshAccount` of `accounts` with a
// proxy they supply. `checkAccount` below goes to `accounts` directly.
boost::asio::awaitable<bool> ConnectionController::refreshAccount() {
  return _parts->signIn.refreshAccount();
}

boost::asio::awaitable<bool> ConnectionController::checkAccount() { return _parts->accounts.checkAccount(); }

boost::asio::awaitable<std::optional<bool>> ConnectionController::recheckMtu() {
  return _parts->mtu.recheckMtu();
}

// The advice is for the settings passed in, which need not be the stored ones.
boost::asio::awaitable<ManualMtuAdvice> ConnectionController::manualMtuAdvice(AppSettings settings) {
  return _parts->mtu.manualMtuAdvice(std::move(settings));
}

boost::asio::awaitable<void> ConnectionController::connectRestricted() {
  return _parts->restricted.connectRestricted();
}

void ConnectionController::declineRestricted() { _parts->restricted.declineRestricted(); }

// The same proxy lookup that the MTU and error hooks use, so a line test takes the route they
// would.
boost::asio::awaitable<std::optional<ProxyConfig>> ConnectionController::lineTestProxy() const {
  return _parts->signIn.proxy();
}

boost::asio::awaitable<void> ConnectionController::runTestNow() { return _parts->testNow.runTestNow(); }

boost::asio::awaitable<void> ConnectionController::forgetLearned() { return _parts->testNow.forgetLearned(); }

bool ConnectionController::tuningDiffersFromSession(const AppSettings& settings) const {
  return _parts->pipeline.tuningDiffersFromSession(settings);
}

// Returns a reference, not a snapshot: copy the directory if its content must stay the same across
// a wait.
const std::optional<ServerDirectory>& ConnectionController::directory() { return _parts->directories.dir(); }

boost::asio::awaitable<CapabilitySet> ConnectionController::engineCapabilities() {
  return _parts->launch.capabilitySet();
}

}  // namespace qb::app
