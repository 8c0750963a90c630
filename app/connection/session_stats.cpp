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

void ConnectionController::_stopSessionStats(Session& s) {
  s.rttSampler = false;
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
