// The engine's statuses: which are dropped, how each becomes the view state,
// and what the current session learns from it.

#include <algorithm>

#include "app/connection/connection_controller.hpp"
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

bool heldReconnect(const VpnStatus& s) {
  return s.state == VpnState::reconnecting && s.needsReconnect && s.killSwitchHeld;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

VpnStatus ConnectionController::_terminalStatus(const VpnStatus& status, const std::string& code) {
  return terminalStatus(status, code);
}

VpnStatus terminalStatus(const VpnStatus& status, const std::string& code) {
  VpnStatus s = plainStatus(VpnState::error, status.serverId);
  s.errorCode = code;
  s.errorMessage = status.errorMessage;
  s.killSwitchHeld = status.killSwitchHeld;
  return s;
}

void ConnectionController::_onEngineStatus(const VpnStatus& received) {
  _trackSessionSettings(received.state);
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
  if (status.state == VpnState::error && status.errorCode == "auth_failed" && status.errorMessage &&
      status.errorMessage->find(kAutomaticStartText) != std::string::npos && !_session && !state().busy) {
    _log("engine: auth_failed of a start the app did not make: idle");
    status = plainStatus(VpnState::disconnected);
  }
  const bool changed = status.state != _display.status().state;
  if (changed) {
    _logSessionEnd(status);
    std::string line =
        "engine: " + std::string(name(_display.status().state)) + " -> " + std::string(name(status.state));
    if (status.errorCode) line += " (" + *status.errorCode + ")";
    _log(line);
    _cancelProtectedRefresh();
  }
  if (heldReconnect(status) && !heldReconnect(_display.status())) _heldResume.reopen();
  _display.take(status);

  ConnectionViewState::Changes view{.vpn = _display.shown(status),
                                    .trafficWarmingUp = _trafficWarming(status)};
  if (status.state != VpnState::connected) view.userTestRefusal = kClear;
  if (auto retest = _retestAfterStatus(status.state)) view.mtuRetest = *retest;
  if (isEnd(status.state)) {
    view.autoUdp = kClear;
    view.autoBudget = kClear;
  }
  _publish(view);

  for (auto& waiter : std::exchange(_statusWaiters, {})) waiter.complete();
  _noteCpuStatus(status);
  if (_planRun) _onPlanStatus(*_planRun, status);
  _track(status);
  if (changed) {
    _startAccountRefreshWindow();
    if (status.state == VpnState::connected) _refreshWhenProtected();
  }
  _resumeHeldBlock(status);
}

void ConnectionController::_remoteDisconnect(const VpnStatus& status) {
  _clearConnectedIntent();
  _remoteDisconnected = true;
  _attempt.reset();
  _road.abandon();
  ++_generation;

  _cancelProtectedRefresh();
  // Through the cancels: the counts and the busy server's mark go too.
  _retries.cancelAll();

  _endAutomaticAndRestricted();
  _display.clearOptimistic();
  if (auto session = std::exchange(_session, nullptr)) {
    _endSessionStats(*session, true);
    _dropSetup(*session);
  }
  _logSessionEnd(status);

  VpnStatus ended = _terminalStatus(status, "remote_disconnect");
  ended.errorMessage.reset();
  _display.take(std::move(ended));
  _publish({.vpn = _display.status(),
            .error = ConnectError::remoteDisconnect,
            .busy = false,
            .mode = ConnectMode::normal,
            .offer = kClear,
            .userTestRefusal = kClear,
            .autoUdp = kClear,
            .autoTestWait = kClear,
            .autoBudget = kClear,
            .mtuRetest = kClear});

  if (status.killSwitchHeld) {
    _log("remote disconnect: the kill switch holds the block");
    return;
  }
  rt::spawn(_deps.executor,
            [](std::shared_ptr<VpnEngine> engine, std::shared_ptr<AppLog> log) -> asio::awaitable<void> {
              std::string failure;
              try {
                co_await engine->disconnect();
              } catch (const std::exception& e) {
                failure = errorTypeName(e);
              }
              if (!failure.empty() && log) log->write("remote disconnect cleanup failed (" + failure + ")");
            }(_deps.engine, _deps.log));
}

void ConnectionController::_trackSessionSettings(VpnState state) {
  if (state == VpnState::connected) {
    if (!_sessionSettings) {
      if (_road.connectSettings()) {
        _sessionSettings = _road.connectSettings();
      } else if (_deps.settings) {
        _sessionSettings = _deps.settings->load();
      }
    }
  } else if (isEnd(state)) {
    _sessionSettings.reset();
    _road.forgetConnectSettings();
  }
}

void ConnectionController::_track(const VpnStatus& status, bool planChecked) {
  if (!_session) return;
  auto session = _session;
  if (session->planId && !planChecked) {
    if (status.autoEvent && status.autoEvent->envelope.planId != *session->planId) return;
    if (!status.autoEvent && isEnd(status.state) && session->generation == _generation &&
        status.errorCode != "engine_missing") {
      _checkPlanEnd(session, *session->planId, status);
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
  if (isEnd(status.state)) _dropSetup(*session);
  if (status.state != VpnState::connected && !state().laneNotes.isEmpty())
    _publish({.laneNotes = SessionLaneNotes{}});
  session->lastState = status.state;
}

void ConnectionController::_trackConnected(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  const MillisTime at = status.sampledAt.value_or(_now());
  if (s.warming) {
    s.stats.interrupt();
  } else if (at - _now() <= kSampleAhead) {
    // A sample time far ahead of the clock would stretch the windows over
    // time that has not passed: such a sample is not counted.
    s.stats.addCounters(at, status.bytesIn, status.bytesOut);
  }
  if (status.connections) {
    s.connectionsSeen = true;
    s.entry.connections = *status.connections;
  }
  if (status.udpActive) {
    s.udpSeen = true;
    if (!status.udpAccelIgnored) _trackUdp(s, *status.udpActive, at);
  }
  if (status.transport && status.transport != s.entry.transport) {
    s.entry.transport = status.transport;
    if (s.connected) _save(s);
  }
  if (status.killSwitchForced && !s.entry.killSwitchForced) {
    s.entry.killSwitchForced = true;
    if (s.connected) _save(s);
  }
  if (s.routeNew && status.transport) _rememberRestricted(s, status);
  if (s.sniFallback) _learnSni(s, status);
  _noteSizes(s, status);
  _recordSizes(s, status);
  _publishLaneNotes(s, status);
  if (s.connected) {
    _replanSetup(s, status);
    _checkSetup(s, status);
  }
  _retries.sawConnected(_now());
  if (!s.connected) {
    _firstConnect(session, status);
  } else if (s.lastState == VpnState::reconnecting) {
    _afterEngineReconnect(session);
  }
}

void ConnectionController::_learnSni(Session& s, const VpnStatus& status) {
  const std::string mode = *std::exchange(s.sniFallback, std::nullopt);
  if (_deps.endpointMemory && learnSniTier(_memory().memory().flags(_networkIdOf(s)), status, _now(), mode)) {
    _scheduleMemorySave();
  }
  if (status.sniOmitted()) _log("tls: session up without SNI (" + status.serverId.value_or("") + ")");
}

void ConnectionController::_trackReconnecting(Session& s, const VpnStatus& status) {
  s.stats.interrupt();
  if (s.lastState == VpnState::reconnecting) return;
  s.entry.reconnects += 1;
  if (s.entry.reconnects >= 3 && !contains(s.entry.errors, "reconnects"))
    s.entry.errors.emplace_back("reconnects");
  s.entry = s.entry.withReconnectCause(status.endCause);
  _save(s);
}

void ConnectionController::_trackError(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  _session.reset();
  _endSessionStats(*session, false);
  const auto& pendingCheck = _signIn.pendingCheck();
  const bool signInPending = pendingCheck && !pendingCheck->isCompleted();
  if (status.errorCode != "auth_failed" || !signInPending) {
    _onEngineError(session, status);
    return;
  }
  // The sign-in beside the connect decides whether the refusal counts as
  // full capacity or as wrong credentials: wait for it.
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::SharedTask<bool> login, rt::LifeToken::View life,
               std::shared_ptr<Session> session, VpnStatus status) -> asio::awaitable<void> {
              try {
                co_await login.wait();
              } catch (...) {
                // Its result and failure are the sign-in's own business.
              }
              if (life.alive()) self->_onEngineError(session, status);
            }(this, *pendingCheck, _life.view(), session, status));
}

void ConnectionController::_trackDisconnected(Session& s, const VpnStatus& status) {
  _session.reset();
  _endSessionStats(s, false);
  if (s.connected) _save(s);
  if (isRestricted(s.mode) && state().mode != ConnectMode::normal) _publish({.mode = ConnectMode::normal});
  if (_instantDrop(s, status)) _retries.onInstantDrop(s.attempt);
}

void ConnectionController::_firstConnect(const std::shared_ptr<Session>& session, const VpnStatus& status) {
  Session& s = *session;
  s.connected = true;
  if (s.attempt && _isCurrent(s.attempt) && s.attempt->origin != ConnectOrigin::wakeRecovery) {
    if (!_connectedIntent) _connectedIntent = std::make_shared<const char>('\0');
    _intentOrigin = s.attempt->origin;
  }
  if (status.serverId) s.entry.serverId = status.serverId;
  _retries.connected();
  _recordHandshake(s, status);
  std::optional<std::string> bandServer = status.serverId;
  if (!bandServer && s.winner) bandServer = s.winner->endpoint.serverId;
  _recordBand(s.entry, BandOutcome::ok, bandServer);
  _markFoundProxy(s);
  _save(s);
  _startSessionStats(s);
  _startSetup(s, status);
  if (isRestricted(s.mode)) {
    const auto proxy = _routes.restrictedProxy();
    _rememberRestricted(s, status);
    _endRestricted(true);
    _verifyAfterRestricted(s, proxy);
  }
  _afterConnected(session);
}

void ConnectionController::_recordHandshake(Session& s, const VpnStatus& status) {
  if (!s.winner) return;
  if (status.serverId && *status.serverId != s.winner->endpoint.serverId) return;
  const std::int64_t ms = s.sinceRace.elapsedMs();
  s.entry.handshakeMs = ms;
  s.handshakeKept = true;
  if (!_deps.endpointMemory) return;
  _memory().memory().recordConnected(_networkIdOf(s), s.winner->endpoint, ms, _now());
  _scheduleMemorySave();
}

void ConnectionController::_markFoundProxy(Session& s) {
  const bool found = s.viaProxy && s.entry.proxySource != "manual";
  if (found && _deps.endpointMemory) {
    _memory().memory().flags(_networkIdOf(s)).proxyRequired = true;
    _scheduleMemorySave();
  }
  _proxyLaneConnected(found);
}

void ConnectionController::_proxyLaneConnected(bool viaFoundProxy) {
  if (_deps.route.proxyLane) _deps.route.proxyLane->onConnected(viaFoundProxy);
}

void ConnectionController::_scheduleMemorySave() {
  if (_deps.endpointMemory) _memory().scheduleSave();
}

void ConnectionController::_afterEngineReconnect(const std::shared_ptr<Session>& session) {
  if (!(session->planId && session->entry.automatic && session->planInput)) {
    _afterEngineReconnectMtu(session);
    return;
  }
  rt::spawn(_deps.executor,
            [](ConnectionController* self, rt::LifeToken::View life,
               std::shared_ptr<Session> session) -> asio::awaitable<void> {
              if (!life.alive()) co_return;
              const bool acted = co_await self->_safeRedecide(session, false);
              if (!acted && life.alive()) self->_afterEngineReconnectMtu(session);
            }(this, _life.view(), session));
}

}  // namespace qb::app
