// What runs once a session is first connected: the wait for negotiated
// sizes, the MTU ladder with its 30 s gap per network, the reconnect it may
// ask for, and last the quick test; and the re-measure after an engine
// reconnect. Every step checks after each wait that its session is still
// the live one and otherwise does nothing more.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/mtu_checks.hpp"
#include "app/connection/mtu_work.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A connect that asked for sizes waits this often for the first sizes block.
constexpr int kSizeWaits = 10;
// Ten waits of 500 ms: after 5 s without a sizes block the run goes on with what it knows.
constexpr auto kSizeWait = 500ms;
// A network that gave no value this many times in a day is not forced.
constexpr int kNoAnswerRunsBeforeGap = 3;
constexpr auto kNoAnswerWindow = std::chrono::days(1);
constexpr auto kGapSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(MtuPolicy::kRemeasureGap).count();

}  // namespace

MtuWork::MtuWork(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx), _tuning(parts.tuning), _mtuMemory(parts.memory), _hooks(std::move(hooks)) {}

// Returns at once; the work runs as its own coroutine, whose shared pointer keeps the session
// valid through the waits even after another has replaced it.
void MtuWork::_afterConnected(const std::shared_ptr<Session>& session) {
  rt::spawn(
      _ctx.deps.executor,
      [](MtuWork* self, rt::LifeToken::View life, std::shared_ptr<Session> session) -> asio::awaitable<void> {
        if (life.alive()) co_await self->_afterConnectedRun(std::move(session));
      }(this, _ctx.life.view(), session));
}

// Decides whether the quick test, the ladder or both are due, then runs them between beginTest and
// endTest, ladder first because it may ask for a reconnect. The reconnect waits until endTest has
// been called.
asio::awaitable<void> MtuWork::_afterConnectedRun(std::shared_ptr<Session> session) {
  Session& s = *session;
  auto life = _ctx.life.view();
  // 1-3.
  std::optional<std::string> reason;
  // A reason cancels the quick test only; the ladder may still run.
  if (s.measure) reason = co_await _hooks.quickTestCovered(session);
  if (!life.alive() || !_ctx.mounted()) co_return;
  if (reason) _log("quick test: not run, " + *reason);
  const bool quick = s.measure && !reason;
  const bool mtu = s.measureMtu;
  if (!quick && !mtu) co_return;
  // 4. The first sizes block tells whether the sizes were negotiated.
  for (int i = 0; (s.seeded || s.sizesAsked) && !_ctx.status().sizes && i < kSizeWaits; ++i) {
    co_await rt::sleepFor(kSizeWait);
    if (!life.alive() || !_ctx.mounted() || _ctx.session() != session ||
        _ctx.view().vpn.state != VpnState::connected)
      co_return;
  }
  // 5-7.
  const bool negotiated = sessionNegotiated(s);
  if (negotiated && !quick) {
    _log("mtu: negotiated sizes, the MTU ladder does not run");
    co_return;
  }
  // With negotiated sizes the gap is not asked. The ladder then stays planned, and the check after
  // the measuring delay decides whether it runs.
  const bool ladder =
      mtu && (negotiated || _mtuGapAllows(s, "the connect's measurement", s.mtuTrial || s.mtuVerify));
  if (!ladder && !quick) co_return;
  // 8.
  _hooks.beginTest();
  bool reconnect = false;
  // An exception is held here so that endTest still follows beginTest; it is thrown on at the very
  // end.
  std::exception_ptr failure;
  try {
    co_await rt::sleepFor(_ctx.deps.tuning.measureDelay);
    if (life.alive() && _live(s)) {
      // Asked again because the sizes may have been negotiated during the delay.
      const bool nowNegotiated = sessionNegotiated(s);
      if (ladder && nowNegotiated) _log("mtu: negotiated sizes, the MTU ladder does not run");
      if (ladder && !nowNegotiated) reconnect = co_await _connectMtu(session);
      // No quick test when a reconnect is due: it would measure a connection about to be replaced.
      if (!reconnect && quick && life.alive() && _live(s)) {
        const bool complete = co_await _awaitSetup(session);
        if (life.alive() && _live(s)) co_await _hooks.measure(session, !complete);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life.alive()) co_return;
  _hooks.endTest();
  if (reconnect) {
    try {
      co_await _hooks.reconnect(s.trialReconnect);
    } catch (const std::exception& e) {
      // A failed reconnect is only logged, so it does not end this coroutine with an error.
      if (life.alive()) _log("mtu: the reconnect for the MTU failed (" + errorTypeName(e) + ")");
    }
  } else if (_ctx.mounted()) {
    reprobeIfWanted(session);
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs the ladder, files its outcome in the network memory and the session record, and returns
// true when the caller should reconnect. It does not reconnect itself, because the caller has to
// close the test first. With again set, the trial fallback is left out.
asio::awaitable<bool> MtuWork::_connectMtu(std::shared_ptr<Session> session, bool again) {
  Session& s = *session;
  auto life = _ctx.life.view();
  const bool automatic = s.entry.automatic;
  // 1-2.
  const MtuLadderRun run = co_await _mtuLadder(session, again);
  if (!life.alive() || !_live(s)) co_return false;
  _mtuMemory.markMeasured();
  const MtuLadderOutcome& outcome = run.outcome;
  const std::string net = _networkIdOf(s);
  const MillisTime now = _now();
  // 3. Consecutive measurements without a value.
  _mtuMemory.countRun(net, now, outcome.measured || outcome.emergency);
  // 4. The session record.
  const std::optional<int> m = outcome.measured;
  // A kept run is recorded as tested even when it found no value; the value itself is written only
  // if there is one.
  if (run.kept && !outcome.result.unsupported) {
    DiagnosticsEntry::Changes changes;
    changes.mtuTested = true;
    if (m) changes.mtu = *m;
    if (outcome.emergency) changes.mtuEmergency = true;
    // Marks a value that reached the top of the search, so the path might carry more. For an
    // automatic session the top must also have reached the ceiling: with top 1380 and ceiling 1400
    // a measured 1380 is not marked.
    changes.mtuBound = m && *m >= run.top && *m <= kBoundBelow &&
                       (!automatic || (run.ceiling <= kBoundBelow && run.top >= run.ceiling));
    s.entry = s.entry.copyWith(changes);
  }
  // 5.
  _hooks.save(s);
  if (!_live(s)) co_return false;
  // 6. A trial that failed: once per network, back to the verified value.
  const int profileMtu = s.entry.profile.mtu;
  // With a profile and top of 1420, a measured 1380 is a failed trial. With top 1380 the same
  // value is not, since it reached the top. When the session has a live MTU and the ladder
  // returned a live value, no reconnect is made for it. lowerOnce stands last so that it is asked
  // only when all else holds.
  if (run.kept && !again && s.mtuTrial && automatic && s.mtuPlanned && (!s.liveMtu || !outcome.live) && m &&
      *m < profileMtu && *m < run.top && _mtuMemory.lowerOnce(net)) {
    // Read by _afterConnectedRun, which passes it to the reconnect hook.
    s.trialReconnect = true;
    _log("mtu: the trial " + std::to_string(profileMtu) + " failed (measured " + std::to_string(*m) +
         "); reconnecting once with the verified value");
    co_return true;
  }
  // 7-8.
  if (!run.kept) co_return false;
  if (!outcome.emergency && !outcome.restoreFailed)
    co_return _shouldReconnectForAdvice(outcome.advice, s.mtuPlanned, automatic);
  // After an emergency value or a failed restore only an automatic session with a planned MTU may
  // reconnect, and not if the memory already notes a reconnect.
  co_return automatic&& outcome.advice == MtuAdvice::reconnect&& s.mtuPlanned && !_mtuMemory.reconnected();
}

// Gathers the session's limits into one ladder step, runs it, and returns the outcome with the top
// and ceiling it was measured under, which _connectMtu needs to judge the value.
asio::awaitable<MtuLadderRun> MtuWork::_mtuLadder(std::shared_ptr<Session> session, bool again) {
  Session& s = *session;
  auto life = _ctx.life.view();
  const bool automatic = s.entry.automatic;
  std::shared_ptr<MtuTester> tester = _ctx.deps.tuning.mtuTest;
  MtuLadderRun answer;
  answer.top = tunnelTop(s);
  if (!tester) {
    _log("mtu: the measurement is skipped, no tester");
    answer.outcome.result.unsupported = true;
    co_return answer;
  }
  // 2-5.
  _stampMtu(s);
  if (_ctx.deps.tuning.mtuScope) _ctx.deps.tuning.mtuScope->set({_networkIdOf(s), _mtuCarrier()});
  // Taken before the measurement: its reconnect count lets the alive check below notice that the
  // engine reconnected meanwhile.
  MtuRun run = mtuRunFor(s);
  const int top = run.top;
  const auto budget = _ctx.deps.tuning.mtuBackgroundBudget;
  // The time used so far, from the injected watch or else counted from this point.
  std::function<rt::LoopClock::duration()> spent;
  if (_ctx.deps.tuning.mtuBudgetWatch) {
    spent = _ctx.deps.tuning.mtuBudgetWatch();
  } else {
    spent = [start = rt::LoopClock::now()] { return rt::LoopClock::now() - start; };
  }
  // 6.
  const int ceiling = run.rudp ? top : _ladderCeiling(s, run.scratch);
  answer.top = top;
  answer.ceiling = ceiling;
  // 8.
  const bool constrained = _ctx.deps.devicePower && _ctx.deps.devicePower->state().verdict.constrained();
  MtuLadder::AfterConnect step;
  // Ends the ladder once the session is replaced, sizes are negotiated, the engine reconnects or
  // the budget is spent. The life view comes first, because the other tests reach through this;
  // the captured pointer keeps the session alive.
  step.alive = [this, life, session, reconnects = run.reconnects, spent, budget] {
    return life.alive() && _live(*session) && !sessionNegotiated(*session) &&
           session->entry.reconnects == reconnects && spent() < budget;
  };
  step.engineTakesMtu = s.mtuPlanned;
  step.ceiling = ceiling;
  // A repeated run never raises the MTU. A constrained device holds back automatic sessions only.
  step.raiseAllowed = !again && (!automatic || !constrained);
  step.again = again;
  step.current = top;
  step.emergencyAllowed = !again;
  // Points into this coroutine's frame, as the tester pointer below relies on the local shared
  // pointer; both last until the ladder has returned.
  step.flags = &run.scratch;
  step.traffic = [this, life] {
    return life.alive() && (_ctx.status().bytesIn > 0 || _ctx.status().bytesOut > 0);
  };
  if (automatic && s.liveMtu) step.engine = checkedLiveMtu(_ctx.deps.engine);
  step.manual = !automatic;
  step.now = _now();
  step.tester = tester.get();
  step.trial = !again && s.mtuTrial;
  MtuLadderOutcome outcome = co_await MtuLadder::afterConnect(std::move(step));
  if (!life.alive()) co_return answer;
  // 9-10. A value outside the MTU range is no measurement.
  const bool sane =
      (!outcome.measured || mtuInRange(*outcome.measured)) && (!outcome.live || mtuInRange(*outcome.live));
  if (!sane) _log("mtu: the measurement answered an MTU out of range; the result is not kept");
  if (sane && outcome.live) s.tunnelMtu = outcome.live;
  answer.kept = sane && mtuRunKept(s, run, outcome.live);
  // 11-13.
  _log("mtu: " + outcome.toString());
  _logMtuMeasurement(&s, *tester);
  const int profileMtu = s.entry.profile.mtu;
  // For a requested 1420 and a top of 1380, the log names the applied MTU if 1380 was in force at
  // the start, otherwise the platform limit.
  if (top < profileMtu)
    _log("mtu: measurement capped at the " +
         std::string(run.appliedAtStart == top ? "applied MTU" : "platform limit") + " " +
         std::to_string(top) + " (requested " + std::to_string(profileMtu) + ")");
  if (!automatic && outcome.measured && *outcome.measured < top)
    _log("mtu: advice " + std::to_string(*outcome.measured) + " (manual keeps " + std::to_string(top) + ")");
  // Moved only now, since the log lines above still read it.
  answer.outcome = std::move(outcome);
  co_return answer;
}

bool MtuWork::_mtuGapAllows(const Session& s, std::string_view what, bool force) {
  const std::string net = _networkIdOf(s);
  const MillisTime now = _now();
  // 1. A trial or a due verification passes, unless the network keeps
  // giving no value (a record from the future counts as old).
  if (force) {
    // Two runs without a value still let a forced measurement through. After three, the last of
    // them 2 hours ago, it must pass the ordinary gap below; a full day after the last one it is
    // let through again.
    const auto runs = _mtuMemory.runsOf(net);
    if (!runs || runs->runs < kNoAnswerRunsBeforeGap) return true;
    if (runs->at > now || now - runs->at >= kNoAnswerWindow) return true;
  }
  // 2.
  const auto stamp = _mtuMemory.stampOf(net);
  if (!stamp || MtuPolicy::remeasureAllowed(stamp->at, now)) return true;
  // 3-4. A higher top than the last measurement had is worth measuring.
  const int top = tunnelTop(s);
  // Inside the gap, a stamp of 1380 and a top of 1400 lets the ladder run; a stamp of 1400 or more
  // skips it.
  if (stamp->mtu >= top) {
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - stamp->at).count();
    _log("mtu: " + std::string(what) + " skipped, a measurement started on this network " +
         std::to_string(ago) + " s ago (at most one in " + std::to_string(kGapSeconds) + " s)");
    return false;
  }
  _log("mtu: " + std::string(what) + " runs inside the gap: the previous measurement ran at " +
       std::to_string(stamp->mtu) + ", this session at " + std::to_string(top));
  return true;
}

// The ladder alone, without the quick test and without asking the gap. It waits for the setup
// first and runs with again set, so it neither raises the MTU nor tries an emergency value.
asio::awaitable<void> MtuWork::_remeasureAfterReconnect(std::shared_ptr<Session> session) {
  Session& s = *session;
  auto life = _ctx.life.view();
  _hooks.beginTest();
  bool reconnect = false;
  std::exception_ptr failure;
  try {
    co_await rt::sleepFor(_ctx.deps.tuning.measureDelay);
    if (life.alive()) {
      co_await _awaitSetup(session);
      if (life.alive() && _live(s) && !sessionNegotiated(s)) {
        _log("mtu: measuring again after the engine reconnected");
        reconnect = co_await _connectMtu(session, true);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life.alive()) co_return;
  _hooks.endTest();
  if (failure) std::rethrow_exception(failure);
  // Passes false because a repeated run never takes the trial branch. Unlike after a first
  // connect, a failure here reaches whoever awaits this.
  if (reconnect) co_await _hooks.reconnect(false);
}

}  // namespace qb::app
