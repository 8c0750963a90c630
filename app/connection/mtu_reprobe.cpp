// What measures the MTU later in a live session: the re-probe (stalled
// tests, an engine that keeps reconnecting, the user's re-check), the run
// snapshot a measurement is judged against and the rule that keeps its
// result for the network, the one reconnect that applies a lower MTU, the
// renegotiation of negotiated sizes, and the small session checks all MTU
// and test steps share.

#include <algorithm>
#include <exception>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/late_helper_engine.hpp"
#include "app/connection/mtu_checks.hpp"
#include "app/connection/mtu_work.hpp"
#include "helper/client/helper_mtu.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/mtu/path_mtu_discovery.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// A manual MTU below this is never re-probed.
constexpr int kReprobeFloor = 1280;
// The engine must count more reconnects than this before they re-probe.
constexpr std::int64_t kReconnectsBeforeReprobe = 2;

std::string reprobeOrNull(const std::optional<int>& v) {
  return v ? std::to_string(*v) : std::string("null");
}

}  // namespace

// Both ends count: 500 and 1500 pass, 499 and 1501 do not. The wide parameter lets appliedOf check
// a value before it narrows it to int.
bool mtuInRange(std::int64_t mtu) { return mtu >= kLowestMtu && mtu <= kHighestMtu; }

std::optional<int> appliedOf(const VpnStatus& status) {
  if (!status.mtuApplied || !mtuInRange(*status.mtuApplied)) return std::nullopt;
  return static_cast<int>(*status.mtuApplied);
}

// An answer outside the MTU range is a failed change, so it never becomes
// the session's MTU.
LiveMtuSetter checkedLiveMtu(const std::shared_ptr<VpnEngine>& engine) {
  auto* helperEngine = helperEngineBehind(engine.get());
  if (!helperEngine) return {};
  // The lambda holds the shared pointer because helperLiveMtu is handed only a reference; the
  // engine thus lives as long as the setter does.
  return [engine, set = helper::helperLiveMtu(*helperEngine)](int mtu) -> asio::awaitable<int> {
    const int applied = co_await set(mtu);
    if (!mtuInRange(applied)) throw std::runtime_error("setMtu answered " + std::to_string(applied));
    co_return applied;
  };
}

// ---- the user's re-check and the triggers -----------------------------------

void MtuWork::afterEngineReconnectMtu(const std::shared_ptr<Session>& session) {
  if (!session || session->viaCdn) return;
  Session& s = *session;
  // The third counted reconnect is the first to pass (3 > 2). Once the session is marked reprobed,
  // later reconnects fall through to the plain measurement below.
  if (s.entry.reconnects > kReconnectsBeforeReprobe && s.mtuPlanned && !s.reprobed) {
    // The coroutine gets its state as parameters, which are copied into its frame; captures would
    // die with the temporary lambda. The life view is asked before `self` is touched, as the task
    // may start after this object is gone.
    rt::spawn(_ctx.deps.executor,
              [](MtuWork* self, rt::LifeToken::View life,
                 std::shared_ptr<Session> session) -> asio::awaitable<void> {
                if (life.alive()) co_await self->reprobe(std::move(session), "reconnects");
              }(this, _ctx.life.view(), session));
    return;
  }
  // Otherwise an Automatic session measures again, under the gap rule.
  if (!s.entry.automatic || !s.measureMtu || sessionNegotiated(s) || _ctx.view().testing || !_live(s)) return;
  if (!_mtuGapAllows(s, "the reconnect's measurement")) return;
  rt::spawn(
      _ctx.deps.executor,
      [](MtuWork* self, rt::LifeToken::View life, std::shared_ptr<Session> session) -> asio::awaitable<void> {
        if (life.alive()) co_await self->_remeasureAfterReconnect(std::move(session));
      }(this, _ctx.life.view(), session));
}

void MtuWork::reprobeIfWanted(const std::shared_ptr<Session>& session) {
  if (!session || !session->reprobeWanted || session->reprobed) return;
  // Cleared before the spawn, so a second call that comes before the task runs does not start
  // another one.
  session->reprobeWanted = false;
  rt::spawn(
      _ctx.deps.executor,
      [](MtuWork* self, rt::LifeToken::View life, std::shared_ptr<Session> session) -> asio::awaitable<void> {
        if (life.alive()) co_await self->reprobe(std::move(session), "stalls");
      }(this, _ctx.life.view(), session));
}

// ---- the re-probe -------------------------------------------------------------

asio::awaitable<std::optional<Reprobed>> MtuWork::reprobe(std::shared_ptr<Session> session, std::string why,
                                                          bool force) {
  if (!session || !_ctx.mounted()) co_return std::nullopt;
  Session& s = *session;
  auto life = _ctx.life.view();
  // 1-3. What is never re-probed.
  if (sessionNegotiated(s)) {
    // Negotiated sizes are not measured by the ladder. Only the user's request turns into a
    // renegotiation, and its answer is dropped here; recheckMtu calls renegotiate itself when it
    // needs the kind.
    if (why == "user")
      co_await renegotiate(session);
    else
      _log("mtu: re-probe (" + why + ") skipped, negotiated sizes");
    co_return std::nullopt;
  }
  if (s.viaCdn) co_return std::nullopt;
  // The tunnel's own MTU counts before the profile's. A manual session at 1200 stops here and one
  // at 1280 goes on, while an Automatic session passes at either value.
  const int sessionMtu = s.tunnelMtu.value_or(s.entry.profile.mtu);
  if (!s.entry.automatic && sessionMtu < kReprobeFloor) {
    _log("mtu: re-probe skipped, manual " + std::to_string(sessionMtu) + " is below 1280");
    co_return std::nullopt;
  }
  // 4. Once per session unless forced, and never beside another test.
  if (!_live(s) || _ctx.view().testing || (s.reprobed && !force)) co_return std::nullopt;
  // Set before the first wait, so a trigger that arrives during the run is refused. A run that
  // fails or gives no value has used up the session's unforced re-probe too.
  s.reprobed = true;
  _stampMtu(s);
  _hooks.beginTest();
  std::exception_ptr failure;
  std::optional<Reprobed> answer;
  try {
    answer = co_await _reprobeRun(session, why, force);
  } catch (...) {
    // The failure is held back so that endTest runs on both ways out, and is rethrown after it. If
    // the object died during the wait, neither the hooks nor the failure are touched.
    failure = std::current_exception();
  }
  if (!life.alive()) co_return std::nullopt;
  _hooks.endTest();
  if (failure) std::rethrow_exception(failure);
  if (answer && answer->reconnect)
    _hooks.detachReconnect([this] { return _hooks.reconnect(false); },
                           "mtu: the reconnect for the MTU failed");
  co_return answer;
}

// The measuring part of reprobe, run between its beginTest and endTest. It may throw, and it
// answers nothing when the session ended or no tester is set.
asio::awaitable<std::optional<Reprobed>> MtuWork::_reprobeRun(std::shared_ptr<Session> session,
                                                              std::string why, bool force) {
  Session& s = *session;
  auto life = _ctx.life.view();
  const bool automatic = s.entry.automatic;
  // 5. After an engine reconnect the tunnel settles first.
  if (why == "reconnects") {
    // Each wait is followed by a fresh life check before any member is used. After the setup the
    // sizes may have become negotiated, which ends the run as well.
    co_await rt::sleepFor(_ctx.deps.tuning.measureDelay);
    if (!life.alive()) co_return std::nullopt;
    co_await _awaitSetup(session);
    if (!life.alive() || !_live(s) || sessionNegotiated(s)) co_return std::nullopt;
  }
  // A local shared pointer keeps the tester alive across the waits, since the ladder step below
  // gets only a raw pointer.
  std::shared_ptr<MtuTester> tester = _ctx.deps.tuning.mtuTest;
  if (!tester) {
    _log("mtu: re-probe (" + why + ") skipped, no tester");
    co_return std::nullopt;
  }
  // 6-9.
  _log("mtu: re-probe (" + why + ")");
  // Taken before anything is measured: mtuRunKept later compares the reconnect count, the applied
  // MTU and the carrier with this snapshot.
  MtuRun run = mtuRunFor(s);
  const int ceiling = run.rudp ? run.top : _ladderCeiling(s, run.scratch);
  if (_ctx.deps.tuning.mtuScope) _ctx.deps.tuning.mtuScope->set({_networkIdOf(s), _mtuCarrier()});
  const MillisTime now = _now();
  LiveMtuSetter engine;
  // Without a setter the ladder has no way to change the tunnel's MTU live. A manual session gets
  // one only on a forced run, and even then its MTU must be planned and live changes allowed.
  if (s.mtuPlanned && s.liveMtu && (automatic || force)) engine = checkedLiveMtu(_ctx.deps.engine);
  // 10.
  MtuLadder::Reprobe step;
  // The life view comes first because the other checks use `this`. The session is captured by
  // shared pointer, so it can be compared even after the controller has moved to another one.
  step.alive = [this, life, session] {
    return life.alive() && _live(*session) && !sessionNegotiated(*session);
  };
  step.ceiling = ceiling;
  step.current = run.top;
  // The ladder works on a copy in this coroutine's frame. What it writes there reaches the
  // network's flags only if mtuRunKept accepts the run.
  step.flags = &run.scratch;
  step.traffic = [this, life] {
    return life.alive() && (_ctx.status().bytesIn > 0 || _ctx.status().bytesOut > 0);
  };
  step.engine = std::move(engine);
  step.manual = !automatic;
  step.now = now;
  step.tester = tester.get();
  const MtuLadderOutcome outcome = co_await MtuLadder::reprobe(std::move(step));
  if (!life.alive()) co_return std::nullopt;
  // 11-13. A value outside the MTU range is no measurement: nothing of the
  // run is kept.
  _log("mtu: re-probe " + outcome.toString());
  _logMtuMeasurement(&s, *tester);
  // A missing value is fine, a present one must lie in range: no measured value with a live 1400
  // is sane, a measured 0 is not.
  const bool sane =
      (!outcome.measured || mtuInRange(*outcome.measured)) && (!outcome.live || mtuInRange(*outcome.live));
  if (!sane) _log("mtu: the re-probe answered an MTU out of range; the result is not kept");
  // Taken over before the run is judged, because the live change has already been made even if the
  // measurement is not kept for the network.
  if (sane && outcome.live) s.tunnelMtu = outcome.live;
  const bool kept = sane && mtuRunKept(s, run, outcome.live);
  // 14-17.
  if (!_live(s)) co_return std::nullopt;
  _mtuMemory.markMeasured();
  if (kept && !outcome.result.unsupported) {
    const std::optional<int> m = outcome.measured;
    // Bound means the test reached the tunnel's top, so the path may carry more. With a top of
    // 1400 and 1400 measured, a manual session is bound; an Automatic one is not if its ceiling
    // was 1420. A value of 1500 is not bound in either case.
    const bool bound = m && *m >= run.top && *m <= kBoundBelow &&
                       (!automatic || (ceiling <= kBoundBelow && ceiling <= run.top));
    DiagnosticsEntry::Changes changes;
    changes.mtuTested = true;
    if (m) changes.mtu = *m;
    if (outcome.emergency) changes.mtuEmergency = true;
    changes.mtuBound = bound;
    s.entry = s.entry.copyWith(changes);
  }
  _hooks.save(s);
  // 18. At most one reconnect for a learned MTU in an app run.
  bool reconnect = false;
  if (kept) {
    // The emergency branch asks the same questions as _shouldReconnectForAdvice except for the
    // autoTuning setting, so an emergency value may reconnect with that setting off.
    reconnect = outcome.emergency ? (automatic && s.mtuPlanned && outcome.advice == MtuAdvice::reconnect &&
                                     !_mtuMemory.reconnected())
                                  : _shouldReconnectForAdvice(outcome.advice, s.mtuPlanned, automatic);
  }
  co_return Reprobed{outcome, reconnect};
}

bool MtuWork::_shouldReconnectForAdvice(MtuAdvice advice, bool mtuPlanned, bool automatic) const {
  if (!automatic || !mtuPlanned || _mtuMemory.reconnected() || advice != MtuAdvice::reconnect) return false;
  // The settings are loaded last, only when every other condition already allows the reconnect.
  return _ctx.deps.settingsStore().load().autoTuning;
}

// ---- the run snapshot and what is kept of it ---------------------------------------

MtuRun MtuWork::mtuRunFor(const Session& s) {
  const bool rudp = _mtuCarrier() == "rudp";
  if (rudp && s.entry.automatic)
    _log(
        "mtu: R-UDP lane: measured on every connect (bounded by the lane ceiling); a lane-limited value is "
        "never stored for the network");
  MtuRun run;
  // On the R-UDP carrier, for an unplanned MTU or without endpoint memory, `network` stays empty
  // and the scratch flags stay at their defaults, so there is nothing to write back to.
  if (s.mtuPlanned && !rudp && _ctx.deps.endpointMemory) {
    const std::string id = _networkIdOf(s);
    run.scratch = _ctx.deps.endpointMemory->memory().flags(id).mtuCopy();
    run.network = id;
  }
  // A second copy of the starting flags: takeMtuFrom is handed both the state before the run and
  // the state after it.
  run.before = run.scratch;
  run.top = tunnelTop(s);
  run.appliedAtStart = appliedOf(_ctx.status());
  run.rudp = rudp;
  run.reconnects = s.entry.reconnects;
  return run;
}

// Judges a finished run against its snapshot and, when it passes, also writes the flags to the
// network's memory. It must therefore be called once per run, after the last measurement.
bool MtuWork::mtuRunKept(const Session& s, const MtuRun& run, std::optional<int> live) {
  if (!_live(s)) return false;
  if (s.entry.reconnects != run.reconnects) {
    _log("mtu: the engine reconnected during the measurement; the result is not kept");
    return false;
  }
  if (sessionNegotiated(s)) {
    _log("mtu: the session is negotiated; the result is not kept");
    return false;
  }
  const std::optional<int> applied = appliedOf(_ctx.status());
  // A changed applied MTU is accepted only if this run caused it. From 1400 to 1300 passes with
  // live 1300, and also if the status shows no value after that change; it fails with live 1350 or
  // no live change. An unchanged status passes, even if it has not caught up with the live value.
  if (applied != run.appliedAtStart && !(live && (!applied || applied == live))) {
    _log("mtu: the engine applied " + reprobeOrNull(applied) + " during the test (was " +
         reprobeOrNull(run.appliedAtStart) + "); result ignored");
    return false;
  }
  // The carrier is asked again because the transport may have changed since the snapshot; R-UDP at
  // either end rules the value out.
  if (run.rudp || _mtuCarrier() == "rudp") {
    _log("mtu: R-UDP lane: the measurement is not kept for the network");
    return false;
  }
  // Without flags to update the result holds for this session only.
  if (!run.network || !_ctx.deps.endpointMemory) return true;
  // Stored under the id taken at the start, so the value goes to the network the run was measured
  // on.
  _ctx.deps.endpointMemory->memory().flags(*run.network).takeMtuFrom(run.scratch, run.before);
  if (_ctx.mounted()) _hooks.scheduleMemorySave();
  return true;
}

void MtuWork::_logMtuMeasurement(Session* s, const MtuTester& tester) {
  const auto* path = dynamic_cast<const PathMtuTester*>(&tester);
  // Only a PathMtuTester has a measurement to print; with another tester this logs nothing.
  if (!path || !path->lastMeasurement()) return;
  const PathMtuMeasurement& m = *path->lastMeasurement();
  if (!m.mtu) {
    // One line a session for a path that gave no value.
    if (s && s->mtuLogged) return;
    if (s) s->mtuLogged = true;
  }
  _log("mtu: " + m.toString());
}

// ---- the session checks ---------------------------------------------------------

std::string MtuWork::_mtuCarrier() const {
  // The transport is asked first, so a restricted one counts as "rudp" even while udpActive is
  // true. An unknown udpActive counts as "stream".
  if (_restrictedRoute(_ctx.status().transport)) return "rudp";
  return _ctx.status().udpActive.value_or(false) ? "udp" : "stream";
}

bool MtuWork::_restrictedRoute(const std::optional<std::string>& transport) {
  return transport == "udp" || transport == "dns" || transport == "icmp";
}

int MtuWork::_ladderCeiling(const Session& s, const NetworkFlags& flags) const {
  // Only a direct session with active UDP is capped further: an `s.mtu` of 1500 with a UDP cap of
  // 1420 gives 1420, while through a proxy it stays 1500.
  int ceiling = s.mtu;
  if (!s.viaProxy && _ctx.status().udpActive.value_or(false))
    ceiling = std::min(ceiling, MtuPolicy::udpCeiling(MtuPolicy::freshPath(&flags, _now())));
  return ceiling;
}

int MtuWork::tunnelTop(const Session& s) const {
  // The smallest of the known limits. A session at 1420 under a platform ceiling of 1500 gives
  // 1420, and 1380 once the engine reports 1380 as applied.
  int top = std::min(s.tunnelMtu.value_or(s.entry.profile.mtu), _tuning.platformMtuCeiling());
  if (const auto applied = appliedOf(_ctx.status())) top = std::min(top, *applied);
  return top;
}

void MtuWork::_stampMtu(const Session& s) { _mtuMemory.stamp(_networkIdOf(s), _now(), tunnelTop(s)); }

bool MtuWork::_live(const Session& s) const {
  // Compared by address, so a coroutine still holding an earlier session sees it as ended even
  // though a newer one is connected.
  return _ctx.mounted() && &s == _ctx.session().get() && _ctx.view().vpn.state == VpnState::connected;
}

bool MtuWork::sessionNegotiated(const Session& s) const {
  // A connect that carried size seeds asked for negotiation.
  return (s.seeded || s.sizesAsked) && _ctx.status().sizesNegotiated();
}

asio::awaitable<bool> MtuWork::_awaitSetup(std::shared_ptr<Session> session) {
  if (!session->setup) co_return true;
  if (session->setupEnded) co_return session->setupOk;
  // One wait a session, shared by every caller; the setup's end completes it.
  if (!session->setupDone) session->setupDone.emplace();
  // The first caller creates the completer and later callers wait on the same one; the copy keeps
  // this wait independent of the session's field.
  const rt::Completer<bool> done = *session->setupDone;
  co_return co_await done.wait();
}

// ---- size renegotiation and the testing flag -------------------------------------

asio::awaitable<MtuRetestKind> MtuWork::renegotiate(std::shared_ptr<Session> session) {
  // Refused while another test runs, which also keeps the beginTest and endTest pairs from
  // overlapping.
  if (!session || !_live(*session) || _ctx.view().testing || !_ctx.deps.tuning.sizeRenegotiate)
    co_return MtuRetestKind::engineUnavailable;
  auto life = _ctx.life.view();
  _hooks.beginTest();
  ProbeAnswer answer;
  std::exception_ptr failure;
  try {
    answer = co_await _ctx.deps.tuning.sizeRenegotiate();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life.alive()) co_return MtuRetestKind::engineUnavailable;
  _hooks.endTest();
  if (failure) std::rethrow_exception(failure);
  // The reason is the helper's text: scrubbed like every outside text.
  _log("sizes: re-test " + std::string(wireName(answer.outcome)) +
       (answer.reason ? " (" + _ctx.deps.scrubbed(*answer.reason) + ")" : std::string()));
  if (answer.outcome == MtuProbeOutcome::ok) co_return MtuRetestKind::engineStarted;
  // Matched by prefix on the raw text, as scrubbing is only for the log. A failed outcome with
  // "busy: testing" gives engineBusy; one without a reason gives engineUnavailable.
  if (answer.reason && answer.reason->starts_with("busy")) co_return MtuRetestKind::engineBusy;
  co_return MtuRetestKind::engineUnavailable;
}

}  // namespace qb::app
