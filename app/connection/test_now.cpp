// The diagnostics screen's operations on learned state and the running
// session: test now (TestNow: the pending Automatic user test, else the MTU
// measure, the quick test, one history record and at most one reconnect for
// an MTU that is clearly too large), a reconnect not waited for, and
// forgetting what was learned.

#include "app/connection/test_now.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/mtu_checks.hpp"
#include "app/connection/mtu_memory.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/connection/plan_gate.hpp"
#include "app/connection/route_choice.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The lowest measured MTU that becomes the network's measured maximum.
constexpr int kTestNowMeasuredFloor = 1280;
constexpr std::int64_t kTestNowSchema = 2;

// Compares whole entries: a word that is only part of a longer error does not match.
bool testNowHas(const std::vector<std::string>& errors, std::string_view word) {
  return std::find(errors.begin(), errors.end(), word) != errors.end();
}

}  // namespace

TestNow::TestNow(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _measure(parts.measure),
      _mtu(parts.mtu),
      _tuning(parts.tuning),
      _mtuMemory(parts.mtuMemory),
      _planGating(parts.planGate),
      _pick(parts.pick),
      _routes(parts.routes),
      _fingerprints(parts.fingerprints),
      _retries(parts.retries),
      _hooks(std::move(hooks)) {}

// ---- test now ------------------------------------------------------------------

asio::awaitable<void> TestNow::runTestNow() {
  // 1-2.
  if (!_ctx.mounted() || _ctx.view().vpn.state != VpnState::connected || _ctx.view().testing) co_return;
  // When the hook takes the request, the user test replaces everything below: no test is counted
  // here and no record is written.
  if (_hooks.runAutoUserTest()) co_return;
  // 3. The test count is released whatever happens; an error reaches the
  // caller after it.
  const std::shared_ptr<Session> session = _ctx.session();
  // Taken before the first suspension, so that after the run it can tell whether the members may
  // still be used.
  auto life = _ctx.life.view();
  _measure.beginLegacyTest();
  bool reconnect = false;
  std::exception_ptr failure;
  try {
    reconnect = co_await _testNowRun(session);
  } catch (...) {
    // Kept instead of thrown on, so the test count is released and the probe below gets its chance
    // before the caller sees the error.
    failure = std::current_exception();
  }
  // With the controller gone its members must not be touched, so even the count is left alone; a
  // kept error still reaches the caller.
  if (!life.alive()) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // 23.
  _measure.endLegacyTest();
  // Either a reconnect or a new probe, not both: the reconnect is detached, so the test ends
  // without waiting for it. A failed run goes to the probe as long as the controller is mounted.
  if (reconnect && !failure) {
    detachReconnect(_hooks.reconnectForMtu, "mtu: the reconnect for the MTU failed");
  } else if (_ctx.mounted()) {
    _mtu.reprobeIfWanted(session);
  }
  if (failure) std::rethrow_exception(failure);
}

// Measures the MTU, runs the quick test, stores one record of both and returns whether the session
// should reconnect for its MTU. The life is checked after each wait, and a run cut short there
// writes no record and asks for no reconnect.
asio::awaitable<bool> TestNow::_testNowRun(std::shared_ptr<Session> session) {
  auto life = _ctx.life.view();
  const ConnectionDeps& deps = _ctx.deps;
  // 4-13.
  const AppSettings settings = deps.settingsStore().load();
  const TestNowMtu mtu = co_await _testNowMeasure(session);
  if (!life.alive()) co_return false;
  // 14-15.
  TestNowQuick quick;
  // True from the moment a setup exists until it has ended well; a setup that ended without
  // success still counts as during setup.
  quick.duringSetup = session && session->setup && !(session->setupEnded && session->setupOk);
  // Read before the quick test, because the status can change while it runs; _testNowRecord()
  // compares this value with the one after it.
  quick.udpBefore = _ctx.status().udpActive;
  const std::optional<std::string> serverId = _ctx.status().serverId;
  const bool metered = session ? _planGating.sessionMetered(*session) : false;
  // 16. The test function stays in the controller's deps while it runs.
  if (deps.tuning.throughputTest) {
    std::function<asio::awaitable<ThroughputResult>()> action =
        [&deps, args = ThroughputTestArgs{metered, _pick.registry(), serverId}]() {
          return deps.tuning.throughputTest(args);
        };
    auto sampled = co_await _measure.sampleCpu<ThroughputResult>(std::move(action));
    // 17.
    if (!life.alive()) co_return false;
    quick.result = std::move(sampled.first);
    quick.cpu = sampled.second;
  } else {
    // Without a test function the run still goes on: this marker suppresses the log line below and
    // is left out of the record, which then carries the MTU part alone.
    quick.result = ThroughputResult::only("noTestPoint");
  }
  // 18.
  const ThroughputResult& result = quick.result;
  if (serverId)
    _measure.noteNodePoint(_measure.nodePointAny(*serverId), *serverId, result.errors, "test now");
  if (!testNowHas(result.errors, "noTestPoint") && !testNowHas(result.errors, "testPointUnreachable"))
    _log(SessionMeasure::quickTestLine("test now (quick test)", result, metered, ""));
  if (session) _measure.noteStall(*session, result);
  // 19.
  const DiagnosticsEntry record = _testNowRecord(session.get(), settings, mtu, quick);
  // Stored before the reconnect is decided, so the measurement is in the history whatever follows.
  if (deps.diagnostics) deps.diagnostics->upsert(record);
  // 20-21.
  if (!mtu.kept || _ctx.view().vpn.state != VpnState::connected) co_return false;
  co_return _shouldReconnectForMtu(mtu.measured, record.profile.mtu, session && session->mtuPlanned,
                                   record.automatic);
}

// Fills the MTU part of the test. A session with negotiated sizes skips the tester and gets no
// run, so `kept` stays unset for it and neither the record's MTU nor a reconnect can follow.
asio::awaitable<TestNow::TestNowMtu> TestNow::_testNowMeasure(const std::shared_ptr<Session>& session) {
  auto life = _ctx.life.view();
  const ConnectionDeps& deps = _ctx.deps;
  TestNowMtu out;
  // 5.
  if (deps.tuning.mtuScope) {
    if (session)
      deps.tuning.mtuScope->set({session->entry.fingerprint.id(), _mtu._mtuCarrier()});
    else
      deps.tuning.mtuScope->clear();
  }
  // 6-8.
  out.negotiated = session && _mtu.sessionNegotiated(*session);
  // Set only when there is a session, which is why the code below may use `session` without a
  // check wherever `run` holds a value.
  std::optional<MtuRun> run;
  if (session && !out.negotiated) {
    _mtu._stampMtu(*session);
    run = _mtu.mtuRunFor(*session);
  }
  const int platform = _tuning.platformMtuCeiling();
  int ceiling = platform;
  // A session whose MTU was neither planned nor applied at its start is probed up to the
  // platform's ceiling; otherwise the run's top is the limit. With a platform ceiling of 1500 and
  // a top of 1400, the first case probes to 1500, the second to 1400.
  if (run) ceiling = (!session->mtuPlanned && !run->appliedAtStart) ? platform : run->top;
  // 9-10.
  std::shared_ptr<MtuTester> tester = out.negotiated ? nullptr : deps.tuning.mtuTest;
  if (tester) {
    const MtuProbeResult probed = co_await tester->run(MtuTester::kDefaultMin, ceiling);
    if (!life.alive()) co_return out;
    out.supported = !probed.unsupported;
    // A value outside the accepted range counts as no measurement, so nothing below learns from
    // it.
    if (probed.mtu && mtuInRange(*probed.mtu)) out.measured = probed.mtu;
  }
  if (ceiling < platform) {
    const bool applied = run && run->appliedAtStart == ceiling;
    _log(std::string("mtu: measurement capped at the ") + (applied ? "applied MTU" : "tunnel MTU") + " " +
         std::to_string(ceiling) + " (test now)");
  }
  if (out.negotiated)
    _log("mtu: negotiated sizes, the MTU test does not run");
  else if (tester)
    _mtu._logMtuMeasurement(session.get(), *tester);
  // 11.
  if (!out.negotiated) _mtuMemory.markMeasured();
  // 12. Below the session's MTU the path's maximum is verified now; a value
  // the tunnel top did not cap is the measured maximum.
  if (run && session->mtuPlanned && out.measured) {
    const int m = *out.measured;
    const MillisTime now = _now();
    // With a session MTU and a top of 1400, a measured 1360 passes both tests: it becomes the
    // verified maximum and the measured one. 1250 passes only the first, being under the floor of
    // 1280. 1400 passes neither, since the path may carry more than the cap let the tester see.
    if (m < session->entry.profile.mtu) {
      run->scratch.maxMtu = m;
      run->scratch.maxMtuVerifiedAt = now;
      // The trial was planned before this measurement and must not outlive the lower maximum.
      run->scratch.nextTrial.reset();
    }
    if (m >= kTestNowMeasuredFloor && m < run->top) {
      run->scratch.measuredMax = m;
      run->scratch.measuredAt = now;
    }
  }
  // 13.
  if (run) out.kept = _mtu.mtuRunKept(*session, *run, std::nullopt);
  co_return out;
}

// Builds the history entry from the session's own entry, or from the settings when there is no
// session. `session` may be null, so later uses of it are guarded too; for the server and the
// effective values the live status comes first and the session's entry is the fallback.
DiagnosticsEntry TestNow::_testNowRecord(const Session* session, const AppSettings& settings,
                                         const TestNowMtu& mtu, const TestNowQuick& quick) {
  const ThroughputResult& result = quick.result;
  DiagnosticsEntry e;
  e.time = _tuning.uniqueNow(_tuning._history());
  if (session) {
    e.fingerprint = session->entry.fingerprint;
    e.profile = session->entry.profile;
    e.referenceProfile = session->entry.referenceProfile;
    e.automatic = session->entry.automatic;
    e.explored = session->entry.explored;
    e.lane = session->entry.lane;
    e.proxyFallback = session->entry.proxyFallback;
    e.port = session->entry.port;
    e.transport = session->entry.transport;
    e.udpDemoted = session->entry.udpDemoted;
    e.accountScope = session->entry.accountScope;
    e.policyRevision = session->entry.policyRevision;
    e.sizes = session->entry.sizes;
  } else {
    // With no session the network is unknown; all that can be told is whether the settings name a
    // proxy.
    e.fingerprint = NetworkFingerprint{Transport::unknown, std::nullopt, !settings.proxyHostPort.empty()};
    if (settings.autoTuning) {
      e.profile = tuningOfStage(AutoStageProfile{.count = 8,
                                                 .half = true,
                                                 .udpAccel = _ctx.deps.tuning.autoUdpStartsOn,
                                                 .qos = false,
                                                 .mtu = 1400,
                                                 .compression = false,
                                                 .intervalSec = 1});
    } else {
      e.profile = settings.manualTuning.clamped();
    }
    e.referenceProfile = settings.autoTuning;
    e.automatic = settings.autoTuning;
  }
  const VpnStatus& status = _ctx.status();
  e.serverId = status.serverId ? status.serverId : session ? session->entry.serverId : std::nullopt;
  if (result.latency) e.latency = std::chrono::duration_cast<DiagnosticsEntry::Millis>(*result.latency);
  e.downMbps = result.downMbps;
  e.upMbps = result.upMbps;
  // A missing test point says nothing about the connection, so it is not kept as an error.
  std::copy_if(result.errors.begin(), result.errors.end(), std::back_inserter(e.errors),
               [](const std::string& error) { return error != "noTestPoint"; });
  e.connections = status.connections;
  // A measured value the run did not keep stays out of the record, as does the note that the MTU
  // was tested.
  if (mtu.kept) {
    if (mtu.measured) e.mtu = *mtu.measured;
    e.mtuTested = mtu.supported;
  }
  if (quick.cpu) {
    e.cpuAvg = quick.cpu->avg;
    e.cpuMax = quick.cpu->max;
  }
  const std::optional<bool> udpAfter = status.udpActive;
  // UDP seen on either side of the test is enough for true, false needs a clear no on both, and
  // anything else stays unset: true then false gives true, while false then unknown gives no
  // value.
  if (quick.udpBefore == true || udpAfter == true) {
    e.measuredOverUdp = true;
  } else if (quick.udpBefore == false && udpAfter == false) {
    e.measuredOverUdp = false;
  }
  e.planLimitMbps = _tuning.accountPlanLimit();
  e.effective = status.effective ? status.effective : session ? session->entry.effective : std::nullopt;
  e.duringSetup = quick.duringSetup;
  e.schema = kTestNowSchema;
  return e;
}

// For a profile MTU of 1400, no measurement or 1400 and above keeps it. A measured 1380 is 20
// below: a gap up to and including kLowerNextTimeGap waits for the next connect, a larger one
// advises a reconnect.
MtuAdvice TestNow::testNowMtuAdvice(std::optional<int> measured, int profileMtu) noexcept {
  if (!measured || *measured >= profileMtu) return MtuAdvice::keep;
  return profileMtu - *measured <= MtuLadder::kLowerNextTimeGap ? MtuAdvice::lowerNextTime
                                                                : MtuAdvice::reconnect;
}

bool TestNow::_shouldReconnectForMtu(std::optional<int> measured, int profileMtu, bool mtuCaps,
                                     bool automatic) const {
  // One reconnect for the MTU in a run of the app, until learned state is
  // forgotten.
  if (!automatic || !mtuCaps || _mtuMemory.reconnected()) return false;
  // Loaded afresh, since the user may have turned Automatic off while the test ran; `automatic`
  // only tells how the session began.
  if (!_ctx.deps.settingsStore().load().autoTuning) return false;
  return testNowMtuAdvice(measured, profileMtu) == MtuAdvice::reconnect;
}

// ---- a reconnect not waited for ----------------------------------------------------

void TestNow::detachReconnect(std::function<asio::awaitable<void>()> step, std::string failed) {
  // The lambda captures nothing: what it needs is passed as parameters, which live in the
  // coroutine's frame after the lambda object itself is gone.
  rt::spawn(_ctx.deps.executor,
            [](const ControllerContext* ctx, rt::LifeToken::View life,
               std::function<asio::awaitable<void>()> step, std::string failed) -> asio::awaitable<void> {
              if (!life.alive()) co_return;
              try {
                co_await step();
              } catch (const std::exception& e) {
                // The step may outlast the controller, so the context is used for the log only
                // while the life holds.
                if (life.alive()) ctx->log(failed + " (" + errorTypeName(e) + ")");
              }
            }(&_ctx, _ctx.life.view(), std::move(step), std::move(failed)));
}

// ---- forgetting what was learned ---------------------------------------------------

asio::awaitable<void> TestNow::forgetLearned() {
  auto life = _ctx.life.view();
  const ConnectionDeps& deps = _ctx.deps;
  // 1. The account, its speed policy and the journal cursor stay; a learning
  // update begun before this is dropped.
  if (deps.learning) deps.learning->reset();
  // 2-6. In order; a store that fails stops here.
  _hooks.forgetUserTestReconnect();
  if (deps.diagnostics) deps.diagnostics->clear();
  if (deps.endpointMemory) deps.endpointMemory->reset();
  if (deps.sizeSeeds) deps.sizeSeeds->reset();
  if (deps.discoveredProxies) deps.discoveredProxies->clear();
  // 7.
  if (!life.alive() || !_ctx.mounted()) co_return;
  _forgetRunState();
  _log("learned state forgotten (history, routes, tuning, Automatic learning)");
}

// Drops what this run of the app learned in memory, so that cleared stores are not contradicted by
// it. Forgetting the MTU memory also allows one more reconnect for the MTU.
void TestNow::_forgetRunState() {
  if (_ctx.deps.route.proxyLane) _ctx.deps.route.proxyLane->reset();
  _routes.forget();
  _fingerprints.forget();
  _mtuMemory.forget();
  _retries.forgetPickHints();
}

}  // namespace qb::app
