// The end of a session's statistics: the timers stopped, the summary into
// the record, what the endpoint memory learns of it, the day bands of
// session outcomes, and the helper's journal read after an Automatic session.

#include "app/connection/session_stats.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "app/connection/mtu_work.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/session_measure.hpp"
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

SessionStatsKeeper::SessionStatsKeeper(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _measure(parts.measure),
      _planGating(parts.planGate),
      _mtu(parts.mtu),
      _hooks(std::move(hooks)) {}

// Each summary replaces the previous one in the record, so checkpoints overwrite rather than add
// up. On false, a summary written by an earlier checkpoint stays in place.
bool SessionStatsKeeper::summarise(Session& s) {
  auto stats = s.stats.summary();
  if (!stats) return false;
  s.entry.session = std::move(stats);
  return true;
}

// Stopping comes before the mounted check, so no timer is left behind even after disposal, when
// the view may no longer be published to.
void SessionStatsKeeper::endSessionStats(Session& s, bool save) {
  stopSessionStats(s);
  if (!_ctx.mounted()) return;
  if (_ctx.view().settingUp || _ctx.view().trafficWarmingUp)
    _ctx.publish({.settingUp = false, .trafficWarmingUp = false});
  // The flag is set before any work that counts, so a second call cannot count the same session
  // twice in the endpoint memory or in the bands.
  if (s.statsEnded) return;
  s.statsEnded = true;
  // Spawned rather than awaited, and given the account scope instead of the session, which may be
  // gone before the read ends. It runs even if the session turns out too short for a summary.
  if (s.planId && s.connected) rt::spawn(_ctx.deps.executor, ingestAtSessionEnd(s.entry.accountScope));
  // The order matters: the next line dereferences the record's summary, which is sure to be there
  // only after summarise returned true.
  if (!s.connected || !summarise(s)) return;
  learnSession(s, *s.entry.session);
  if (save) _hooks.save(s);
}

void SessionStatsKeeper::startSessionStats(Session& s) {
  startRttSampler(s, _planGating.sessionMetered(s));
  armCheckpoint(s);
}

void SessionStatsKeeper::startRttSampler(Session& s, bool metered) {
  // A restart, for instance with another metered value, must silence the old sampler first, or two
  // would feed the same statistics.
  if (s.rttSampler) s.rttSampler->stop();
  Session* const sp = &s;
  const auto life = _ctx.life.view();
  const ConnectionDeps& deps = _ctx.deps;
  SessionRttSampler::Hooks hooks;
  // The hooks hold a raw pointer because the session owns the sampler: a shared pointer here would
  // close a cycle and keep both alive.
  hooks.addSample = [sp](SessionRttSampler::Millis rtt) { sp->stats.addRtt(rtt); };
  hooks.probe = [this, sp, life]() -> asio::awaitable<std::optional<SessionRttSampler::Millis>> {
    // The pointer is only compared here. Once it matches, the next line takes shared ownership, so
    // the session outlives the awaits below.
    if (!life.alive() || _ctx.session().get() != sp) co_return std::nullopt;
    const std::shared_ptr<Session> session = _ctx.session();
    if (_ctx.deps.tuning.nodeMeasureLive && !co_await nodeCheckOk(session)) co_return std::nullopt;
    // The node check may have suspended for long, so life is tested again before the context is
    // read.
    if (!life.alive() || !_ctx.deps.tuning.sessionRttProbe) co_return std::nullopt;
    const auto rtt = co_await _ctx.deps.tuning.sessionRttProbe();
    if (!rtt) co_return std::nullopt;
    co_return std::chrono::duration_cast<SessionRttSampler::Millis>(*rtt);
  };
  // Alive: the session is live and no measurement loads the tunnel.
  hooks.connected = [this, sp, life] { return life.alive() && _mtu._live(*sp) && !_ctx.view().testing; };
  hooks.sampleCount = [sp] { return sp->stats.rttMs.size(); };
  hooks.peakDown = [sp] { return sp->stats.peakDown(); };
  hooks.lastWindowDown = [sp] { return sp->stats.lastWindowDown(); };
  s.rttSampler = std::make_shared<SessionRttSampler>(
      deps.executor, std::move(hooks), metered,
      std::chrono::duration_cast<SessionRttSampler::Millis>(deps.tuning.sessionRttInterval));
  s.rttSampler->start();
}

void SessionStatsKeeper::armCheckpoint(Session& s) {
  Session* const sp = &s;
  // Created only once, because armCheckpoint is called again from this timer's own callback and
  // restarts the same object.
  if (!s.statsTimer) s.statsTimer.emplace(_ctx.deps.executor);
  s.statsTimer->start(_ctx.deps.tuning.sessionCheckpoint, [this, sp, life = _ctx.life.view()] {
    // Returning without arming again ends the chain, so a replaced session stops writing
    // checkpoints. A summary that fails below skips only the save, and the next checkpoint is
    // still armed.
    if (!life.alive() || !_ctx.mounted() || _ctx.session().get() != sp) return;
    if (summarise(*sp)) _hooks.save(*sp);
    armCheckpoint(*sp);
  });
}

asio::awaitable<bool> SessionStatsKeeper::nodeCheckOk(std::shared_ptr<Session> session) {
  if (!session) co_return false;
  Session& s = *session;
  const std::optional<std::string> server = _ctx.status().serverId;
  if (!server) co_return false;
  // A pass is reused for as long as the server stays the same. A failure noted at 0 s still
  // answers false at 599 s and is asked again at 600 s; another server id ignores both.
  if (s.checkServerId == server && s.checkedAt && (s.checkOk || _now() - *s.checkedAt < kNodeRecheck))
    co_return s.checkOk;
  const auto point = _measure.nodePointAny(*server);
  if (!point || !_ctx.deps.tuning.nodeEndpointCheck) co_return false;
  const auto life = _ctx.life.view();
  const std::optional<std::string> problem = co_await _ctx.deps.tuning.nodeEndpointCheck(*point);
  // An answer that arrives after the session was replaced is dropped, so it is not noted for a
  // session it does not describe.
  if (!life.alive() || _ctx.session() != session) co_return false;
  std::vector<std::string> errors;
  if (problem) errors.push_back(*problem);
  _measure.noteNodePoint(point, *server, errors, "rtt probe");
  co_return !problem;
}

// Covers the setup timers too, since a session can end before its setup does; a waiter on the
// setup is then released with false instead of hanging.
void SessionStatsKeeper::stopSessionStats(Session& s) {
  if (s.rttSampler) s.rttSampler->stop();
  s.rttSampler.reset();
  s.statsTimer.reset();
  s.setupTimer.reset();
  s.connectionsTimer.reset();
  s.udpTimer.reset();
  if (s.setupDone) s.setupDone->complete(false);
}

void SessionStatsKeeper::learnSession(Session& s, const SessionStats& stats) {
  if (s.winner && s.handshakeKept && _ctx.deps.endpointMemory) {
    _ctx.deps.endpointMemory->memory().recordSession(s.entry.fingerprint.id(), s.winner->endpoint,
                                                     stats.rttMedianMs, stats.stallsPerHour(), _now());
    _hooks.scheduleMemorySave();
  }
  // Separate from the endpoint's record above, so a congested session counts against its server
  // even without a winner or a kept handshake.
  if (stats.congested()) recordBand(s.entry, BandOutcome::congested);
}

void SessionStatsKeeper::recordBand(const DiagnosticsEntry& entry, BandOutcome outcome,
                                    const std::optional<std::string>& serverId) {
  const std::optional<std::string>& id = serverId ? serverId : entry.serverId;
  if (!id || id->empty() || !_ctx.deps.endpointMemory) return;
  _ctx.deps.endpointMemory->memory().recordBand(entry.fingerprint.id(), *id, outcome, _now());
  _hooks.scheduleMemorySave();
}

asio::awaitable<void> SessionStatsKeeper::ingestAtSessionEnd(std::optional<std::string> accountScope) {
  const auto life = _ctx.life.view();
  co_await _hooks.ingestJournalFor(accountScope);
  // Pending experiments are looked up after the first read, so those it settled no longer cause
  // the second one.
  if (!life.alive() || !accountScope || !_ctx.deps.learning || _ctx.deps.learning->load().pending.empty())
    co_return;
  co_await rt::sleepFor(kJournalReread);
  if (!life.alive()) co_return;
  co_await _hooks.ingestJournalFor(accountScope);
}

}  // namespace qb::app
