// The end of a session's statistics: the timers stopped, the summary into
// the record, what the endpoint memory learns of it, the day bands of
// session outcomes, and the helper's journal read after an Automatic session.

#include <chrono>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The helper may journal an experiment's end after the session ended.
constexpr auto kJournalReread = std::chrono::seconds(2);
// A failed check of the in-tunnel point is asked again after this.
constexpr auto kNodeRecheck = std::chrono::seconds(600);

}  // namespace

bool ConnectionController::_summarise(Session& s) {
  auto stats = s.stats.summary();
  if (!stats) return false;
  s.entry.session = std::move(stats);
  return true;
}

void ConnectionController::_endSessionStats(Session& s, bool save) {
  _stopSessionStats(s);
  if (!mounted()) return;
  if (state().settingUp || state().trafficWarmingUp)
    _publish({.settingUp = false, .trafficWarmingUp = false});
  if (s.statsEnded) return;
  s.statsEnded = true;
  if (s.planId && s.connected) rt::spawn(_deps.executor, _ingestAtSessionEnd(s.entry.accountScope));
  if (!s.connected || !_summarise(s)) return;
  _learnSession(s, *s.entry.session);
  if (save) _save(s);
}

void ConnectionController::_startSessionStats(Session& s) {
  _startRttSampler(s, _planGating.sessionMetered(s));
  _armCheckpoint(s);
}

void ConnectionController::_startRttSampler(Session& s, bool metered) {
  if (s.rttSampler) s.rttSampler->stop();
  Session* const sp = &s;
  const auto life = _life.view();
  SessionRttSampler::Hooks hooks;
  hooks.addSample = [sp](SessionRttSampler::Millis rtt) { sp->stats.addRtt(rtt); };
  hooks.probe = [this, sp, life]() -> asio::awaitable<std::optional<SessionRttSampler::Millis>> {
    if (!life.alive() || _session.get() != sp) co_return std::nullopt;
    const std::shared_ptr<Session> session = _session;
    if (_deps.tuning.nodeMeasureLive && !co_await _nodeCheckOk(session)) co_return std::nullopt;
    if (!life.alive() || !_deps.tuning.sessionRttProbe) co_return std::nullopt;
    const auto rtt = co_await _deps.tuning.sessionRttProbe();
    if (!rtt) co_return std::nullopt;
    co_return std::chrono::duration_cast<SessionRttSampler::Millis>(*rtt);
  };
  // Alive: the session is live and no measurement loads the tunnel.
  hooks.connected = [this, sp, life] { return life.alive() && _mtu._live(*sp) && !state().testing; };
  hooks.sampleCount = [sp] { return sp->stats.rttMs.size(); };
  hooks.peakDown = [sp] { return sp->stats.peakDown(); };
  hooks.lastWindowDown = [sp] { return sp->stats.lastWindowDown(); };
  s.rttSampler = std::make_shared<SessionRttSampler>(
      _deps.executor, std::move(hooks), metered,
      std::chrono::duration_cast<SessionRttSampler::Millis>(_deps.tuning.sessionRttInterval));
  s.rttSampler->start();
}

void ConnectionController::_armCheckpoint(Session& s) {
  Session* const sp = &s;
  if (!s.statsTimer) s.statsTimer.emplace(_deps.executor);
  s.statsTimer->start(_deps.tuning.sessionCheckpoint, [this, sp, life = _life.view()] {
    if (!life.alive() || !mounted() || _session.get() != sp) return;
    if (_summarise(*sp)) _save(*sp);
    _armCheckpoint(*sp);
  });
}

asio::awaitable<bool> ConnectionController::_nodeCheckOk(std::shared_ptr<Session> session) {
  if (!session) co_return false;
  Session& s = *session;
  const std::optional<std::string> server = _display.status().serverId;
  if (!server) co_return false;
  if (s.checkServerId == server && s.checkedAt && (s.checkOk || _now() - *s.checkedAt < kNodeRecheck))
    co_return s.checkOk;
  const auto point = _measures.nodePointAny(*server);
  if (!point || !_deps.tuning.nodeEndpointCheck) co_return false;
  const auto life = _life.view();
  const std::optional<std::string> problem = co_await _deps.tuning.nodeEndpointCheck(*point);
  if (!life.alive() || _session != session) co_return false;
  std::vector<std::string> errors;
  if (problem) errors.push_back(*problem);
  _measures.noteNodePoint(point, *server, errors, "rtt probe");
  co_return !problem;
}

void ConnectionController::_stopSessionStats(Session& s) {
  if (s.rttSampler) s.rttSampler->stop();
  s.rttSampler.reset();
  s.statsTimer.reset();
  s.setupTimer.reset();
  s.connectionsTimer.reset();
  s.udpTimer.reset();
  if (s.setupDone) s.setupDone->complete(false);
}

void ConnectionController::_learnSession(Session& s, const SessionStats& stats) {
  if (s.winner && s.handshakeKept && _deps.endpointMemory) {
    _memory().memory().recordSession(_networkIdOf(s), s.winner->endpoint, stats.rttMedianMs,
                                     stats.stallsPerHour(), _now());
    _scheduleMemorySave();
  }
  if (stats.congested()) _recordBand(s.entry, BandOutcome::congested);
}

void ConnectionController::_recordBand(const DiagnosticsEntry& entry, BandOutcome outcome,
                                       const std::optional<std::string>& serverId) {
  const std::optional<std::string>& id = serverId ? serverId : entry.serverId;
  if (!id || id->empty() || !_deps.endpointMemory) return;
  _memory().memory().recordBand(entry.fingerprint.id(), *id, outcome, _now());
  _scheduleMemorySave();
}

asio::awaitable<void> ConnectionController::_ingestAtSessionEnd(std::optional<std::string> accountScope) {
  const auto life = _life.view();
  co_await _ingestJournalFor(accountScope);
  if (!life.alive() || !accountScope || !_deps.learning || _deps.learning->load().pending.empty()) co_return;
  co_await rt::sleepFor(kJournalReread);
  if (!life.alive()) co_return;
  co_await _ingestJournalFor(accountScope);
}

}  // namespace qb::app
