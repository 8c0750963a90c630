// The engine's statuses: which are dropped, how each becomes the view state,
// and what the current session learns from it.

#include "app/connection/status_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "qb_core/engine/sni_tier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAutomaticStartText = "no saved credentials for an automatic start";
// CPU readings kept for one sampled measurement (a test lasts seconds).
constexpr std::size_t kMaxCpuReadings = 4096;
// How far a counter sample's time may run ahead of the app's clock.
constexpr auto kSampleAhead = std::chrono::seconds(60);

bool isEnd(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

// All three must hold: an ordinary reconnect, or one without the kill switch's block, is not a
// held one.
bool heldReconnect(const VpnStatus& s) {
  return s.state == VpnState::reconnecting && s.needsReconnect && s.killSwitchHeld;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Only the server, the message and the kill switch's hold are carried over; all else comes from
// plainStatus, so nothing of the live session remains in the end status.
VpnStatus terminalStatus(const VpnStatus& status, const std::string& code) {
  VpnStatus s = plainStatus(VpnState::error, status.serverId);
  s.errorCode = code;
  s.errorMessage = status.errorMessage;
  s.killSwitchHeld = status.killSwitchHeld;
  return s;
}

StatusPipeline::StatusPipeline(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _display(parts.display),
      _notes(parts.notes),
      _mtu(parts.mtu),
      _retries(parts.retries),
      _routes(parts.routes),
      _road(parts.road),
      _heldResume(parts.heldResume),
      _hooks(std::move(hooks)) {}

void StatusPipeline::subscribe() {
  _statusSub = _ctx.deps.engine->status([this](const VpnStatus& status) { onEngineStatus(status); });
}

// Waiters are matched by identity, so removing one leaves the others waiting. One that has already
// been completed is no longer in the list, and the call does nothing.
void StatusPipeline::dropStatusWaiter(const rt::Completer<void>& waiter) {
  std::erase_if(_statusWaiters, [&waiter](const rt::Completer<void>& w) { return w.sameAs(waiter); });
}

// Compared by pointer, so a measurement that ends late cannot take away the readings of one that
// began after it.
void StatusPipeline::endCpuReadings(const std::shared_ptr<std::vector<double>>& readings) {
  if (_cpuPercents == readings) _cpuPercents.reset();
}

void StatusPipeline::onEngineStatus(const VpnStatus& received) {
  // Runs before the returns below, so the settings snapshot follows the received states even while
  // _remoteDisconnected drops the statuses.
  trackSessionSettings(received.state);
  // A sampled measurement runs: its CPU readings, a bounded number of them.
  if (_cpuPercents && received.cpuPercent && *received.cpuPercent >= 0 && *received.cpuPercent <= 100 &&
      _cpuPercents->size() < kMaxCpuReadings)
    _cpuPercents->push_back(*received.cpuPercent);
  if (_remoteDisconnected) return;
  if (received.errorCode == "remote_disconnect") {
    _remoteDisconnect(received);
    return;
  }
  VpnStatus status = received;
  // Only with no session and nothing busy is the refusal turned into a plain disconnected status;
  // with either, the same error goes through as an error of the app's own connect.
  if (status.state == VpnState::error && status.errorCode == "auth_failed" && status.errorMessage &&
      status.errorMessage->find(kAutomaticStartText) != std::string::npos && !_ctx.session() &&
      !_ctx.view().busy) {
    _ctx.log("engine: auth_failed of a start the app did not make: idle");
    status = plainStatus(VpnState::disconnected);
  }
  // The display still holds the previous status here. Both this comparison and logSessionEnd need
  // it, so they must come before take.
  const bool changed = status.state != _display.status().state;
  if (changed) {
    _hooks.logSessionEnd(status);
    std::string line =
        "engine: " + std::string(name(_display.status().state)) + " -> " + std::string(name(status.state));
    if (status.errorCode) line += " (" + *status.errorCode + ")";
    _ctx.log(line);
    _hooks.cancelProtectedRefresh();
  }
  // Reopens only on the step into a held reconnect; further statuses of the same held block do not
  // reopen it.
  if (heldReconnect(status) && !heldReconnect(_display.status())) _heldResume.reopen();
  _display.take(status);

  // shown may end the optimistic display, and trafficWarming may restart the warm-up: each is
  // called once per status and its result kept for the publish.
  ConnectionViewState::Changes view{.vpn = _display.shown(status),
                                    .trafficWarmingUp = _notes.trafficWarming(status)};
  if (status.state != VpnState::connected) view.userTestRefusal = kClear;
  if (auto retest = _mtu.retestAfterStatus(status.state)) view.mtuRetest = *retest;
  if (isEnd(status.state)) {
    view.autoUdp = kClear;
    view.autoBudget = kClear;
  }
  _ctx.publish(view);

  // The list is emptied before the waiters are completed, so a waiter added meanwhile waits for
  // the next status and does not disturb the loop.
  for (auto& waiter : std::exchange(_statusWaiters, {})) waiter.complete();
  _hooks.noteCpuStatus(status);
  _hooks.planStatus(status);
  // Comes after the publish, so the session's steps find the view and the display already at the
  // new status.
  _track(status);
  if (changed) {
    _hooks.startAccountRefreshWindow();
    if (status.state == VpnState::connected) _hooks.refreshWhenProtected();
  }
  _hooks.resumeHeldBlock(status);
}

// Ends everything of the connection in one go. The running work is retired and the latch set
// first, then the retries, the optimistic display and the session go, and only after that is the
// end published.
void StatusPipeline::_remoteDisconnect(const VpnStatus& status) {
  _hooks.retire();
  _remoteDisconnected = true;

  _hooks.cancelProtectedRefresh();
  // Through the cancels: the counts and the busy server's mark go too.
  _retries.cancelAll();

  _hooks.endAutomaticAndRestricted();
  _display.clearOptimistic();
  if (auto session = _hooks.endSession()) {
    _hooks.endSessionStats(*session, true);
    _hooks.dropSetup(*session);
  }
  // Called before take, because it compares the status with the display's last one to find the end
  // of a connected period.
  _hooks.logSessionEnd(status);

  VpnStatus ended = terminalStatus(status, "remote_disconnect");
  // The view gets the code and ConnectError::remoteDisconnect, without the engine's own text.
  ended.errorMessage.reset();
  _display.take(std::move(ended));
  _ctx.publish({.vpn = _display.status(),
                .error = ConnectError::remoteDisconnect,
                .busy = false,
                .mode = ConnectMode::normal,
                .offer = kClear,
                .userTestRefusal = kClear,
                .autoUdp = kClear,
                .autoTestWait = kClear,
                .autoBudget = kClear,
                .mtuRetest = kClear});

  // Returning here leaves out the engine's disconnect below, so the app does not ask the engine to
  // tear down while the block is held.
  if (status.killSwitchHeld) {
    _ctx.log("remote disconnect: the kill switch holds the block");
    return;
  }
  // The engine and the log are parameters, not captures: they live in the coroutine's frame, while
  // the lambda object is gone after this statement. Nothing in it uses the pipeline, so it may
  // outlast it.
  rt::spawn(_ctx.deps.executor,
            [](std::shared_ptr<VpnEngine> engine, std::shared_ptr<AppLog> log) -> asio::awaitable<void> {
              std::string failure;
              try {
                co_await engine->disconnect();
              } catch (const std::exception& e) {
                failure = errorTypeName(e);
              }
              if (!failure.empty() && log) log->write("remote disconnect cleanup failed (" + failure + ")");
            }(_ctx.deps.engine, _ctx.deps.log));
}

void StatusPipeline::trackSessionSettings(VpnState state) {
  if (state == VpnState::connected) {
    // Taken at the first connected status and kept through reconnects. The settings the connect
    // was made with come first; the stored ones, which may have changed since, are only the
    // fallback.
    if (!_sessionSettings) {
      if (_road.connectSettings()) {
        _sessionSettings = _road.connectSettings();
      } else if (_ctx.deps.settings) {
        _sessionSettings = _ctx.deps.settings->load();
      }
    }
  } else if (isEnd(state)) {
    _sessionSettings.reset();
    _road.forgetConnectSettings();
  }
}

void StatusPipeline::_track(const VpnStatus& status, bool planChecked) {
  if (!_ctx.session()) return;
  // An own copy of the pointer: the hooks below can end the session, and the handlers still use it
  // afterwards.
  auto session = _ctx.session();
  if (session->planId && !planChecked) {
    // An event of another plan is not this session's. Both returns in this block also leave
    // lastState as it was.
    if (status.autoEvent && status.autoEvent->envelope.planId != *session->planId) return;
    // An end without a plan event, in the current generation, goes to checkPlanEnd first. Passing
    // planChecked as true skips this block, so a checked end is handled like any other;
    // engine_missing goes straight on.
    if (!status.autoEvent && isEnd(status.state) && session->generation == _ctx.generation() &&
        status.errorCode != "engine_missing") {
      _hooks.checkPlanEnd(session, *session->planId, status);
      return;
    }
  }
  switch (status.state) {
    case VpnState::connected:
      _trackConnected(session, status);
      break;
    case VpnState::reconnecting:
      _trackReconnecting(*session, status);
      break;
    case VpnState::error:
      _trackError(session, status);
      break;
    case VpnState::disconnected:
      _trackDisconnected(*session, status);
      break;
    case VpnState::connecting:
    case VpnState::disconnecting:
      break;
  }
  if (isEnd(status.state)) _hooks.dropSetup(*session);
  if (status.state != VpnState::connected && !_ctx.view().laneNotes.isEmpty())
    _ctx.publish({.laneNotes = SessionLaneNotes{}});
  // Set last, because the handlers above compare with the state of the previous status to tell a
  // first step from a repeated one.
  session->lastState = status.state;
}

void StatusPipeline::_trackConnected(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  const MillisTime at = status.sampledAt.value_or(_ctx.now());
  // Warm-up traffic is kept out of the statistics, and the interrupt keeps the counters after it
  // from being measured against those before it.
  if (s.warming) {
    s.stats.interrupt();
  } else if (at - _ctx.now() <= kSampleAhead) {
    // A sample time far ahead of the clock would stretch the windows over
    // time that has not passed: such a sample is not counted.
    s.stats.addCounters(at, status.bytesIn, status.bytesOut);
  }
  if (status.connections) {
    s.connectionsSeen = true;
    s.entry.connections = *status.connections;
  }
  // The sighting of an answer is noted even while the acceleration is ignored, but the watch time
  // is not.
  if (status.udpActive) {
    s.udpSeen = true;
    if (!status.udpAccelIgnored) _notes.trackUdp(s, *status.udpActive, at);
  }
  if (status.transport && status.transport != s.entry.transport) {
    s.entry.transport = status.transport;
    // Before the first connect is handled the change stays in memory; _firstConnect, reached later
    // in this same call, saves it with the rest.
    if (s.connected) _hooks.save(s);
  }
  if (status.killSwitchForced && !s.entry.killSwitchForced) {
    s.entry.killSwitchForced = true;
    if (s.connected) _hooks.save(s);
  }
  if (s.routeNew && status.transport) _hooks.rememberRestricted(s, status);
  if (s.sniFallback) _learnSni(s, status);
  _notes.noteSizes(s, status);
  _notes.recordSizes(s, status);
  _hooks.publishLaneNotes(s, status);
  if (s.connected) {
    _hooks.replanSetup(s, status);
    _hooks.checkSetup(s, status);
  }
  _retries.sawConnected(_ctx.now());
  // s.connected is still false at the session's first connected status. Later ones count as a
  // reconnect only when the status just before was reconnecting.
  if (!s.connected) {
    _firstConnect(session, status);
  } else if (s.lastState == VpnState::reconnecting) {
    afterEngineReconnect(session);
  }
}

void StatusPipeline::_learnSni(Session& s, const VpnStatus& status) {
  // The mode is taken out as it is read, so the learning runs once for it and not at each
  // connected status.
  const std::string mode = *std::exchange(s.sniFallback, std::nullopt);
  const auto& memory = _ctx.deps.endpointMemory;
  if (memory && learnSniTier(memory->memory().flags(s.entry.fingerprint.id()), status, _ctx.now(), mode)) {
    _scheduleMemorySave();
  }
  if (status.sniOmitted()) _ctx.log("tls: session up without SNI (" + status.serverId.value_or("") + ")");
}

void StatusPipeline::_trackReconnecting(Session& s, const VpnStatus& status) {
  s.stats.interrupt();
  // Several reconnecting statuses in a row are one reconnect: each interrupts the statistics, but
  // only the first is counted and saved.
  if (s.lastState == VpnState::reconnecting) return;
  s.entry.reconnects += 1;
  // The third reconnect adds the error; at the fourth, contains finds it and the list stays free
  // of duplicates.
  if (s.entry.reconnects >= 3 && !contains(s.entry.errors, "reconnects"))
    s.entry.errors.emplace_back("reconnects");
  s.entry = s.entry.withReconnectCause(status.endCause);
  _hooks.save(s);
}

void StatusPipeline::_trackError(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  _hooks.endSession();
  _hooks.endSessionStats(*session, false);
  const std::optional<rt::SharedTask<bool>> signIn = _hooks.signIn();
  // Without a sign-in still running there is nothing to wait for, and the error is handled at
  // once, as are all codes other than auth_failed.
  if (status.errorCode != "auth_failed" || !signIn || signIn->isCompleted()) {
    _hooks.onEngineError(session, status);
    return;
  }
  // The sign-in beside the connect decides whether the refusal counts as
  // full capacity or as wrong credentials: wait for it.
  rt::spawn(_ctx.deps.executor,
            [](StatusPipeline* self, rt::SharedTask<bool> login, rt::LifeToken::View life,
               std::shared_ptr<Session> session, VpnStatus status) -> asio::awaitable<void> {
              try {
                co_await login.wait();
              } catch (...) {
                // Its result and failure are the sign-in's own business.
              }
              // self is a plain pointer, so life must be asked after the wait and before any use
              // of it.
              if (life.alive()) self->_hooks.onEngineError(session, status);
            }(this, *signIn, _ctx.life.view(), session, status));
}

void StatusPipeline::_trackDisconnected(Session& s, const VpnStatus& status) {
  _hooks.endSession();
  _hooks.endSessionStats(s, false);
  if (s.connected) _hooks.save(s);
  // The mode goes back to normal only when this session was restricted and the view still shows
  // another mode.
  if (isRestricted(s.mode) && _ctx.view().mode != ConnectMode::normal)
    _ctx.publish({.mode = ConnectMode::normal});
  if (_hooks.instantDrop(s, status)) _retries.onInstantDrop(s.attempt);
}

void StatusPipeline::_firstConnect(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  // Set before the hooks run, so the steps below and later statuses treat the session as connected
  // and this method runs once for it.
  s.connected = true;
  if (s.attempt && _hooks.isCurrent(s.attempt) && s.attempt->origin != ConnectOrigin::wakeRecovery)
    _hooks.keepIntent(s.attempt->origin);
  if (status.serverId) s.entry.serverId = status.serverId;
  _retries.connected();
  _recordHandshake(s, status);
  std::optional<std::string> bandServer = status.serverId;
  // When the status names no server, the race's winner stands in for it; without a winner the band
  // is recorded with no server.
  if (!bandServer && s.winner) bandServer = s.winner->endpoint.serverId;
  _hooks.recordBand(s.entry, BandOutcome::ok, bandServer);
  _markFoundProxy(s);
  // Stands after the handshake and the band, so that one save holds what they put into the entry.
  _hooks.save(s);
  _hooks.startSessionStats(s);
  _hooks.startSetup(s, status);
  if (isRestricted(s.mode)) {
    // Read before endRestricted ends the restricted attempt, as the check afterwards needs the
    // proxy it used.
    const auto proxy = _routes.restrictedProxy();
    _hooks.rememberRestricted(s, status);
    _hooks.endRestricted(true);
    _hooks.verifyAfterRestricted(s, proxy);
  }
  _mtu._afterConnected(session);
}

void StatusPipeline::_recordHandshake(Session& s, const VpnStatus& status) {
  if (!s.winner) return;
  // The time is measured from the race and belongs to its winner. If the engine reports another
  // server, it would be credited to the wrong endpoint, so nothing is recorded.
  if (status.serverId && *status.serverId != s.winner->endpoint.serverId) return;
  const std::int64_t ms = s.sinceRace.elapsedMs();
  s.entry.handshakeMs = ms;
  s.handshakeKept = true;
  if (!_ctx.deps.endpointMemory) return;
  _ctx.deps.endpointMemory->memory().recordConnected(s.entry.fingerprint.id(), s.winner->endpoint, ms,
                                                     _ctx.now());
  _scheduleMemorySave();
}

void StatusPipeline::_markFoundProxy(Session& s) {
  // A proxy entered by hand does not show that the network needs one, so only other sources set
  // proxyRequired.
  const bool found = s.viaProxy && s.entry.proxySource != "manual";
  if (found && _ctx.deps.endpointMemory) {
    _ctx.deps.endpointMemory->memory().flags(s.entry.fingerprint.id()).proxyRequired = true;
    _scheduleMemorySave();
  }
  // Told with false as well, so the proxy lane also hears of connects without a found proxy.
  proxyLaneConnected(found);
}

bool StatusPipeline::tuningDiffersFromSession(const AppSettings& settings) const {
  // Without a snapshot or outside the connected state there is no running session to differ from,
  // so the answer is false.
  if (!_sessionSettings || _ctx.view().vpn.state != VpnState::connected) return false;
  const AppSettings& running = *_sessionSettings;
  return settings.autoTuning != running.autoTuning || !(settings.manualTuning == running.manualTuning) ||
         settings.manualMtuSet != running.manualMtuSet || settings.manualPorts != running.manualPorts ||
         settings.manualTransports != running.manualTransports ||
         settings.manualWssCdn != running.manualWssCdn;
}

void StatusPipeline::proxyLaneConnected(bool viaFoundProxy) {
  if (_ctx.deps.route.proxyLane) _ctx.deps.route.proxyLane->onConnected(viaFoundProxy);
}

void StatusPipeline::_scheduleMemorySave() {
  if (_ctx.deps.endpointMemory) _ctx.deps.endpointMemory->scheduleSave();
}

void StatusPipeline::afterEngineReconnect(const std::shared_ptr<Session>& session) {
  // Only an automatic plan session that still has its input is decided anew; the others go
  // straight to the MTU step.
  if (!(session->planId && session->entry.automatic && session->planInput)) {
    _mtu.afterEngineReconnectMtu(session);
    return;
  }
  rt::spawn(_ctx.deps.executor,
            [](StatusPipeline* self, rt::LifeToken::View life,
               std::shared_ptr<Session> session) -> asio::awaitable<void> {
              if (!life.alive()) co_return;
              const bool acted = co_await self->_hooks.safeRedecide(session, false);
              if (!life.alive()) co_return;
              // The MTU step follows only when the new decision changed nothing. life is asked on
              // both sides of the wait, since self may be gone at either point.
              if (!acted) self->_mtu.afterEngineReconnectMtu(session);
            }(this, _ctx.life.view(), session));
}

}  // namespace qb::app
