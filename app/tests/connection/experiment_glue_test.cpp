// The controller's side of the speed experiment on the manual clock: the
// runner adapter with its test-point holds, the host answers the driver
// reads, the speed a kept test gives the session, and the small functions
// beside them.

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/experiment_runs.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb::app::testing {
namespace {

namespace efx = evidence_fixtures;
using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;

// 2026-01-01T10:00:00Z on the manual wall clock.
const std::chrono::system_clock::time_point kGlueTen =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'000)) + 10h;

// One entry per call that got past the adapter to the fake runner. Tests read the size to tell a
// test that ran from one the adapter refused, and the fields to see what the adapter handed on.
struct GlueRunnerCall {
  SpeedEndpoint point;
  ServerIdSet dialed;
};

// Fixture whose hooks write into its own members. `deps`, `calls`, `costReads` and the log outlive
// a controller, so a test that builds several controllers in a loop has to clear what an earlier
// case left before it counts again.
class ExperimentGlueTest : public ControllerHarness {
 protected:
  ExperimentGlueTest() {
    // No traffic warm-up holds a session's counters back.
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    // As the real test: the check after the UDP wait decides whether it goes on.
    deps.tuning.experimentRunner =
        [this](SpeedEndpoint point, ExperimentTestPlan plan,
               ExperimentRunArgs args) -> boost::asio::awaitable<ExperimentTestResult> {
      // Recorded before `afterWait` is asked, so a test that is refused after its UDP wait still
      // counts as a call.
      calls.push_back({std::move(point), std::move(args.dialedServerIds)});
      if (plan.afterWait && !co_await plan.afterWait()) co_return ExperimentTestResult::only("afterWait");
      // Copies `answer` when the coroutine gets here, so a test may change it between two runs on
      // the same controller.
      co_return answer;
    };
    // Counts reads whose coroutine really started: the body, and so the increment, runs when the
    // awaitable is awaited or spawned, not when the hook is called. A test must let the io context
    // run before it trusts the count.
    deps.networkCost = [this]() -> boost::asio::awaitable<std::optional<NetworkCost>> {
      ++costReads;
      co_return NetworkCost{};
    };
  }

  ConnectionController& makeGlue() { return make(); }
  // Dereferences the fixture's controller, so `makeGlue()` has to come first. `planSession()` and
  // `runTest()` both go through here.
  ConnectionController& glue() { return *controller; }

  // A connected plan session on `server` of the run "plan-1".
  std::shared_ptr<Session> planSession(std::optional<std::string> server = std::string("buc-1")) {
    auto& c = glue();
    // Puts a fresh run in place of an earlier one. The run's id, the session's `planId` and the
    // connected status set below belong together; the host tests break one of them at a time and
    // expect the host to stop being live.
    PlanRun& run = ControllerTestView(c).planRun().emplace();
    run.id = "plan-1";
    // The learning store's reset counter is the process's: as the plan send
    // does, the run takes it at its start.
    run.learningEpoch = AutoLearningStore::resetGeneration;
    DiagnosticsEntry entry;
    entry.serverId = server;
    entry.profile.udpAcceleration = false;
    auto s = launch({}, entry);
    s->planId = "plan-1";
    // Moves `server`, so this has to stay after the diagnostics entry took its copy. With no
    // server the status still says connected but names none, which is the case that leaves a node
    // point unresolved.
    partsOf(c).display.take(statusOf(VpnState::connected, std::move(server)));
    return s;
  }

  // Goes through the adapter as the driver would, but with an empty plan: there is no `afterWait`,
  // so the fake runner returns `answer` directly. `user` tells a "test now" from an automatic
  // test. The adapter is held in a local so that it outlives the coroutine it started, which gets
  // at most 10 s to finish.
  ExperimentTestResult runTest(const SpeedEndpoint& point, bool user) {
    auto runner = partsOf(glue()).experiments.experimentRunner(point, ServerIdSet{"buc-1"});
    return runFor(io, runner(ExperimentTestPlan{}, ExperimentAbort{}, {}, {}, user), 10s);
  }

  // Prefix match, used to show that no line of a kind was written whatever its details.
  bool loggedStart(std::string_view prefix) const {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  ExperimentTestResult answer = glueCleanResult();
  std::vector<GlueRunnerCall> calls;
  int costReads = 0;
};

// ---- the runner adapter -----------------------------------------------------

TEST_F(ExperimentGlueTest, TheRunnerTakesTheSessionServersOwnPointOrNone) {
  const SpeedEndpoint lab = SpeedEndpoint::libreSpeedAt("https://speed.lab.test/backend/");
  // The last case shows that the missing server matters to node points alone: a plain point
  // carries its own address and runs without one.
  struct Case {
    const char* name;
    std::optional<std::string> server;
    bool nodePoint;
    bool runs;
  } cases[] = {
      // The status names no server: the empty result at once, no line.
      {"node point, no server", std::nullopt, true, false},
      {"node point, the session's server", "buc-1", true, true},
      {"plain point, no server", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& ctl = makeGlue();
    calls.clear();
    log->lines.clear();
    planSession(c.server);
    // The node named here is deliberately not the session's server. The runner must still be
    // called with the point of buc-1, which shows that the adapter resolves the point from the
    // session and does not pass the given node through.
    const SpeedEndpoint given = c.nodePoint ? SpeedEndpoint::node("some-other-node") : lab;
    const ExperimentTestResult got = runTest(given, false);
    // An assertion that ends the test, because `calls[0]` is read below.
    ASSERT_EQ(calls.size(), c.runs ? 1u : 0u);
    if (!c.runs) {
      EXPECT_EQ(got.issues, std::vector<std::string>{"noTestPoint"});
      EXPECT_EQ(got.downloadBytes + got.uploadBytes, 0);
      EXPECT_FALSE(got.aborted);
      EXPECT_TRUE(got.notes.empty());
      // `lines.front()` is evaluated only when the expectation fails, and then a matching line
      // exists, so an empty log is no problem here.
      EXPECT_FALSE(loggedStart("auto experiment")) << log->lines.front();
      continue;
    }
    EXPECT_EQ(calls[0].dialed, ServerIdSet{"buc-1"});
    if (c.nodePoint) {
      EXPECT_EQ(calls[0].point, partsOf(ctl).measures.nodePointAny("buc-1").value());
      EXPECT_EQ(ControllerTestView(ctl).session()->checkServerId, "buc-1");
      EXPECT_TRUE(ControllerTestView(ctl).session()->checkOk);
    } else {
      EXPECT_EQ(calls[0].point, lab);
      EXPECT_FALSE(ControllerTestView(ctl).session()->checkedAt)
          << "a plain point says nothing of the server";
    }
  }
}

TEST_F(ExperimentGlueTest, AnUnansweredPointIsSkippedForAnHourUnlessTestNowReachesIt) {
  auto& ctl = makeGlue();
  planSession();
  const SpeedEndpoint node = SpeedEndpoint::node("buc-1");
  // The hold is counted from the wall clock, so the time has to be set before the unanswered test
  // runs.
  rt::ManualClock::setWall(kGlueTen);
  answer = ExperimentTestResult::only("testPointUnreachable");
  runTest(node, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(partsOf(ctl).measures.nodeMissing().contains("buc-1"));
  // An unanswered point counts as a failed check of the session's server, besides holding later
  // automatic tests back.
  EXPECT_FALSE(ControllerTestView(ctl).session()->checkOk);
  EXPECT_TRUE(
      logged("auto experiment: the measurement endpoint of buc-1 did not answer; nothing measured, Automatic "
             "keeps its "
             "profile (no automatic test there for 60 min)"));

  answer = glueCleanResult();
  // The hold covers 60 min with the end excluded: at 10:59:59.999 an automatic test is still
  // refused, at 11:00:00.000 it runs. A user's test at 10:30 ignores the hold, and reaching the
  // point lifts it.
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool user;
    bool runs;
    bool markStays;
  } cases[] = {
      {"an automatic test within the hour", 59min + 59s + 999ms, false, false, true},
      {"an automatic test from 11:00", 60min, false, true, false},
      {"the user's test in between reaches it", 30min, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the hold back to 10:00 for each case. The second case lifts the mark, so without this
    // the third would start with nothing to get past.
    partsOf(ctl).measures.holdNodePoint(
        "buc-1",
        MillisTime(std::chrono::duration_cast<std::chrono::milliseconds>(kGlueTen.time_since_epoch())));
    calls.clear();
    log->lines.clear();
    rt::ManualClock::setWall(kGlueTen + c.after);
    const ExperimentTestResult got = runTest(node, c.user);
    EXPECT_EQ(calls.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(partsOf(ctl).measures.nodeMissing().contains("buc-1"), c.markStays);
    // A held point looks to the caller like an absent one: the runner is not called and the result
    // carries "noTestPoint". The log line is what tells the two apart.
    if (!c.runs) {
      EXPECT_EQ(got.issues, std::vector<std::string>{"noTestPoint"});
      EXPECT_TRUE(
          logged("auto experiment: the measurement endpoint of buc-1 did not answer lately; no test on "
                 "this connection"));
    }
  }
  // Once "test now" reached it, the next automatic test runs at once.
  calls.clear();
  // The clock still stands at 10:30 from the last case, well inside the hour. The automatic test
  // can run because the user's test removed the mark, not because the time ran out.
  runTest(node, false);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ExperimentGlueTest, ABusyOrAbsentPointHoldsNothing) {
  // `checkOk` has three outcomes: true or false for a recorded check, nullopt for no check at all.
  // A busy point did answer, so it is recorded as not ok; an absent one says nothing about the
  // server. Neither sets the hour's hold.
  struct Case {
    const char* issue;
    bool nodeMeasureLive;
    std::optional<bool> checkOk;
    const char* line;
  } cases[] = {
      {"testPointBusy", true, false,
       "test now: the measurement endpoint of buc-1 refused (caps); nothing measured"},
      {"noTestPoint", true, std::nullopt,
       "test now: no test point inside the tunnel (node endpoint unknown for this node); nothing measured, "
       "Automatic keeps its profile"},
      {"noTestPoint", false, std::nullopt,
       "test now: no test point inside the tunnel (node endpoint off); nothing measured, Automatic keeps its "
       "profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.issue) + (c.nodeMeasureLive ? " live" : " off"));
    // Set before the controller is built. The same "noTestPoint" is then explained as an unknown
    // endpoint when node measuring is live and as a switched-off one when it is not.
    deps.tuning.nodeMeasureLive = c.nodeMeasureLive;
    auto& ctl = makeGlue();
    log->lines.clear();
    planSession();
    answer = ExperimentTestResult::only(c.issue);
    runTest(SpeedEndpoint::node("buc-1"), true);
    EXPECT_TRUE(partsOf(ctl).measures.nodeMissing().empty());
    // `checkOk` means something only once `checkedAt` is set, so the two are folded into one
    // optional before comparing.
    EXPECT_EQ(ControllerTestView(ctl).session()->checkedAt
                  ? std::optional<bool>(ControllerTestView(ctl).session()->checkOk)
                  : std::nullopt,
              c.checkOk);
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(ExperimentGlueTest, ACheckOfAnotherServerIsNotTheSessions) {
  auto& ctl = makeGlue();
  planSession("buc-1");
  // The issue alone would be recorded for the session, as the busy case above shows. It is dropped
  // here because the id belongs to buc-2 while the session runs on buc-1.
  partsOf(ctl).measures.noteNodePoint(SpeedEndpoint::node("buc-2"), "buc-2", {"testPointBusy"}, "rtt probe");
  EXPECT_FALSE(ControllerTestView(ctl).session()->checkedAt) << "the session runs on buc-1";
  // An empty issue list is a point that answered, so the check is recorded as ok.
  partsOf(ctl).measures.noteNodePoint(SpeedEndpoint::node("buc-1"), "buc-1", {}, "rtt probe");
  EXPECT_EQ(ControllerTestView(ctl).session()->checkServerId, "buc-1");
  EXPECT_TRUE(ControllerTestView(ctl).session()->checkOk);
}

// ---- the host ---------------------------------------------------------------

TEST_F(ExperimentGlueTest, TheHostIsLiveOnlyForTheCurrentConnectedPlanSession) {
  // `change` is applied after the host was made, so the cases show that `live()` looks at the
  // current state on each call. The last case gives the new run the same id, "plan-1": the host is
  // tied to the run it was made for, and an equal id does not keep it live.
  struct Case {
    const char* name;
    std::function<void(ConnectionController&, Session&)> change;
    bool live;
  } cases[] = {
      {"the run's connected session", [](ConnectionController&, Session&) {}, true},
      {"the run stopped",
       [](ConnectionController& c, Session&) { partsOf(c).planPath.run()->stopped = true; }, false},
      {"reconnecting",
       [](ConnectionController& c, Session&) {
         {
           VpnStatus moved = partsOf(c).display.status();
           moved.state = VpnState::reconnecting;
           partsOf(c).display.take(moved);
         }
       },
       false},
      {"a session of another plan", [](ConnectionController&, Session& s) { s.planId = "plan-2"; }, false},
      {"another run took over",
       [](ConnectionController& c, Session&) { ControllerTestView(c).planRun().emplace().id = "plan-1"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& ctl = makeGlue();
    auto s = planSession();
    const ExperimentHost host = partsOf(ctl).experiments.experimentHost(partsOf(ctl).planPath.run().shared());
    c.change(ctl, *s);
    EXPECT_EQ(host.live(), c.live);
  }
  // Once the controller is gone the host starts nothing.
  auto& ctl = makeGlue();
  planSession();
  const ExperimentHost host = partsOf(ctl).experiments.experimentHost(partsOf(ctl).planPath.run().shared());
  // The host may outlive the controller. Its answers then all hold a test back: not live, busy,
  // and data saving unknown.
  ctl.tearDown();
  EXPECT_FALSE(host.live());
  EXPECT_TRUE(host.busy());
  EXPECT_EQ(host.dataSavingNow(), std::nullopt);
}

TEST_F(ExperimentGlueTest, ACpuRefusalIsEvidenceByTheSwitchAndTheWindow) {
  // One combination out of four rules the refusal out as evidence: the switch on and the window
  // drawn. With the switch off, the window makes no difference.
  struct Case {
    bool stepUpWithoutLoad;
    bool drawn;
    bool evidence;
  } cases[] = {
      // The window on screen may be what kept the CPU busy.
      {true, true, false},
      {true, false, true},
      {false, true, true},
      {false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "switch " << c.stepUpWithoutLoad << ", drawn " << c.drawn);
    deps.tuning.cpuStepUpWithoutMachineLoad = c.stepUpWithoutLoad;
    auto& ctl = makeGlue();
    planSession();
    const ExperimentHost host = partsOf(ctl).experiments.experimentHost(partsOf(ctl).planPath.run().shared());
    // Changed after the host exists, so the answer has to come from the provider at the time of
    // the call.
    deps.appUiDrawingProvider->set(c.drawn);
    EXPECT_EQ(host.cpuRefusalIsEvidence(), c.evidence);
    // Without a CPU sample there is no room, and no quiet sample either.
    EXPECT_FALSE(host.cpuRoom());
    // The UDP refusal test further down looks for this same text inside the driver's log line, so
    // a change of wording touches both.
    EXPECT_EQ(host.cpuRoomWhyNot(), "no CPU sample");
    EXPECT_TRUE(host.cpuSampleNotQuiet());
  }
  deps.appUiDrawingProvider->set(true);
}

TEST_F(ExperimentGlueTest, AMeteredRunAsksNoCostAndAnotherReadsTheGate) {
  auto& ctl = makeGlue();
  planSession();
  NetworkFingerprint fp;
  fp.publicPrefix = "198.51.100.0/24";
  partsOf(ctl).planPath.run()->fingerprint = fp;
  partsOf(ctl).planPath.run()->metered = true;
  const ExperimentHost host = partsOf(ctl).experiments.experimentHost(partsOf(ctl).planPath.run().shared());
  // A metered run is answered at once, without a read. The `settle` that follows gives a wrongly
  // started read the chance to show up in `costReads` before it is compared with 0.
  EXPECT_EQ(host.dataSavingNow(), false);
  settle(io);
  EXPECT_EQ(costReads, 0);

  partsOf(ctl).planPath.run()->metered = false;
  // The first question cannot wait for the answer: it returns nullopt and starts the read. Once
  // the io context has run, the next question returns false from the stored result, and the count
  // staying at 1 shows that no second read was started.
  EXPECT_EQ(host.dataSavingNow(), std::nullopt) << "not known before the first read";
  settle(io);
  EXPECT_EQ(costReads, 1);
  EXPECT_EQ(host.dataSavingNow(), false);
  settle(io);
  EXPECT_EQ(costReads, 1);
}

TEST_F(ExperimentGlueTest, NextStatusEndsAtTheNextStatusOrAfterTwoSeconds) {
  auto& ctl = makeGlue();
  planSession();
  const ExperimentHost host = partsOf(ctl).experiments.experimentHost(partsOf(ctl).planPath.run().shared());
  bool done = false;
  // Named, so that the coroutine's captures outlive its suspensions.
  auto waitOnce = [&]() -> boost::asio::awaitable<void> {
    co_await host.nextStatus();
    done = true;
  };
  // Spawning alone does not register the waiter. The `settle` runs the coroutine up to its
  // suspension, so the status fed next has somebody to wake.
  rt::spawn(io, waitOnce());
  settle(io);
  ASSERT_EQ(ControllerTestView(ctl).statusWaiters().size(), 1u);
  feed(statusOf(VpnState::connected, "buc-1"));
  settle(io);
  EXPECT_TRUE(done);

  done = false;
  rt::spawn(io, waitOnce());
  settle(io);
  // The limit is checked to the millisecond: still waiting after 1999 ms, done at 2000 ms.
  qb::testing::advance(io, 1999ms);
  EXPECT_FALSE(done);
  qb::testing::advance(io, 1ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(ControllerTestView(ctl).statusWaiters().empty())
      << "a waiter the time ran out on leaves the list";
}

// ---- the kept speed ---------------------------------------------------------

TEST_F(ExperimentGlueTest, AKeptTestGivesTheSessionItsSpeedUnlessItHasOne) {
  struct Case {
    const char* name;
    std::optional<double> earlierDown;
    bool kept;
  } cases[] = {
      {"a record without a speed", std::nullopt, true},
      // The quick test measured the session already: nothing changes, nothing is logged.
      {"a record with the quick test's speed", 12.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& ctl = makeGlue();
    log->lines.clear();
    // The diagnostics store is shared by the cases, so it is emptied before the entries in it are
    // counted.
    deps.diagnostics->clear();
    auto s = planSession();
    s->entry.downMbps = c.earlierDown;
    // Copied after the earlier speed is set, so the comparison covers the whole record and not
    // just the speed.
    const DiagnosticsEntry before = s->entry;
    partsOf(ctl).experiments.keepExperimentSpeed(*partsOf(ctl).planPath.run(), glueKeptRun(),
                                                 glueChallenger());
    if (!c.kept) {
      EXPECT_EQ(s->entry, before);
      EXPECT_TRUE(deps.diagnostics->state().empty());
      EXPECT_FALSE(loggedStart("experiment: ")) << log->lines.front();
      continue;
    }
    EXPECT_EQ(s->entry.downMbps, 40.0);
    EXPECT_EQ(s->entry.upMbps, 40.0);
    EXPECT_EQ(s->entry.speedSource, "experiment");
    EXPECT_EQ(s->entry.flows, 8);
    // The speed goes both into the session's own entry and into the diagnostics store, as a single
    // record.
    ASSERT_EQ(deps.diagnostics->state().size(), 1u);
    EXPECT_EQ(deps.diagnostics->state()[0].speedSource, "experiment");
    EXPECT_TRUE(logged("experiment: the session's speed 40.0 / 40.0 Mbit/s (from the kept test)"));
  }
}

TEST_F(ExperimentGlueTest, ATestOfAnotherRunOrNotKeptLeavesTheRecord) {
  auto& ctl = makeGlue();
  auto s = planSession();
  const DiagnosticsEntry before = s->entry;
  // Carries the id of the current run but is a different object. An equal id is not enough to give
  // the session a speed, and the mismatch is not logged.
  PlanRun other;
  other.id = "plan-1";
  partsOf(ctl).experiments.keepExperimentSpeed(other, glueKeptRun(), glueChallenger());
  EXPECT_EQ(s->entry, before);
  EXPECT_FALSE(loggedStart("experiment: "));

  ExperimentRun notKept = glueKeptRun();
  // A run with no pending result counts as not kept. Unlike the foreign run above, this case is
  // logged, because it concerns the session's own run.
  notKept.pending.reset();
  partsOf(ctl).experiments.keepExperimentSpeed(*partsOf(ctl).planPath.run(), notKept, glueChallenger());
  EXPECT_EQ(s->entry, before);
  EXPECT_TRUE(logged("experiment: the session keeps no speed of it (the result was not kept)"));
}

// A machine with room: 8 cores, 10 % busy, the VPN on a tenth of a core.
CpuSampleV1 glueRoomySample(std::int64_t atMs) {
  // The VPN's share follows from the window: 0.1 CPU seconds in 1000 ms is a tenth of one core.
  // Changing `windowMs` alone would change that load.
  CpuSampleV1 s;
  s.sampledAtMonoMs = atMs;
  s.windowMs = 1000;
  s.vpnCpuSeconds = 0.1;
  s.scope = CpuScope::helperAndClient;
  s.completeness = CpuCompleteness::complete;
  s.availableCapacity = 8;
  s.logicalProcessors = 8;
  s.systemBusyFraction = 0.1;
  s.busiestThreadUtilisation = 0.2;
  s.thermalPressure = ThermalPressure::nominal;
  return s;
}

// The driver the glue makes for the current run, connected, fed one quiet
// status a second (with a CPU sample with room when `roomy`) until its
// runner was called or 70 s passed.
std::shared_ptr<AutoExperimentDriver> glueDrive(ConnectionController& ctl, boost::asio::io_context& io,
                                                const AutoExperimentRequest& request, VpnStatus quiet,
                                                bool roomy, const std::vector<GlueRunnerCall>& calls) {
  NetworkFingerprint fp;
  fp.publicPrefix = "198.51.100.0/24";
  partsOf(ctl).planPath.run()->fingerprint = fp;
  // The run owns the driver; the copy taken below is what the caller gets back, so it can still
  // ask `running()` after the test has ended.
  partsOf(ctl).planPath.run()->driver = partsOf(ctl).experiments.experimentDriver(
      *partsOf(ctl).planPath.run(), {.request = request,
                                     .requests = {},
                                     .context = efx::context(),
                                     .accountScope = efx::kScope,
                                     .testPoint = SpeedEndpoint::node("buc-1"),
                                     .dialedServerIds = ServerIdSet{"buc-1"}});
  const std::shared_ptr<AutoExperimentDriver> driver = partsOf(ctl).planPath.run()->driver;
  // The driver is told of the connection before it gets its first status.
  driver->onConnected(AutoIntent{"e1", 2}, request.lane);
  // `calls` refers to the fixture's list, which the fake runner fills while the clock advances, so
  // the loop ends in the round the test starts. A list that is not empty at the start would skip
  // the loop altogether. After 70 rounds without a call it returns all the same, so callers check
  // the size.
  for (int second = 0; second < 70 && calls.empty(); ++second) {
    // 1,000 bytes a second is about 8 kbit/s: the counter moves from status to status, yet the
    // tunnel stays quiet. `quiet` is a copy, so the caller's status keeps its old counter.
    quiet.bytesIn += 1'000;
    quiet.sampledAt = VpnStatus::Time(std::chrono::milliseconds(efx::kT + second * 1000));
    // The display and the CPU notes are brought up to date before `onStatus`, because the driver
    // asks the host, and the host answers from them.
    partsOf(ctl).display.take(quiet);
    // Each sample arrives on a quiet tunnel; without one the tunnel is
    // quiet still.
    if (roomy) partsOf(ctl).notes.takeCpuSample(glueRoomySample(second * 1000), true);
    partsOf(ctl).notes.assumeQuiet(true);
    driver->onStatus(quiet);
    qb::testing::advance(io, 1s);
  }
  settle(io);
  return driver;
}

AutoExperimentRequest glueSizedChallenger() {
  AutoExperimentRequest request = glueChallenger();
  request.rates = AutoRates{40'000'000, 8'000'000, false};
  // One test of 36,000,000 bytes stays well below the 100,000,000 in `dailyBytes`, so with an
  // empty ledger the size does not stand in the way.
  request.bytes = 36'000'000;
  request.dailyBytes = 100'000'000;
  return request;
}

// The driver the glue makes runs its automatic test through the adapter on
// the session's node, stores the ledger and gives the session its speed.
TEST_F(ExperimentGlueTest, TheGluedDriverRunsItsTestAndKeepsTheSpeed) {
  auto& ctl = makeGlue();
  auto s = planSession();
  VpnStatus quiet = statusOf(VpnState::connected, "buc-1");
  quiet.effective = *efx::observation().effective;
  const auto driver = glueDrive(ctl, io, glueSizedChallenger(), quiet, true, calls);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].point, partsOf(ctl).measures.nodePointAny("buc-1").value());
  // The fake runner returns at once, so the driver has taken in the result by the time `glueDrive`
  // has settled.
  EXPECT_FALSE(driver->running());
  EXPECT_FALSE(deps.ledger->load(ctl.deps().now()).entries().empty()) << "the test's bytes are in the ledger";
  // The first quiet tick asked the gate, which read the cost once.
  EXPECT_TRUE(logged("experiment: waiting: the system's answer on data saving is not known yet"));
  EXPECT_EQ(costReads, 1);
  EXPECT_EQ(s->entry.downMbps, 40.0);
  EXPECT_EQ(s->entry.speedSource, "experiment");
  EXPECT_TRUE(logged("experiment: the session's speed 40.0 / 40.0 Mbit/s (from the kept test)"));
}

// A measurement of the app's own that begins while the automatic test runs
// aborts it, and nothing of the disturbed test is kept: no speed for the
// session, no pending experiment or rate hint in the learning, and its
// ledger entry cancelled with the bytes it moved.
TEST_F(ExperimentGlueTest, AMeasurementAbortsTheRunningExperimentAndItsResultIsNotKept) {
  bool sawAbort = false;
  // Replaces the fixture's runner with one that stays in the test until it is aborted. It has to
  // be set before the controller is made.
  deps.tuning.experimentRunner = [this, &sawAbort](
                                     SpeedEndpoint point, ExperimentTestPlan,
                                     ExperimentRunArgs args) -> boost::asio::awaitable<ExperimentTestResult> {
    // Recorded before the wait, so `glueDrive` leaves its loop while the test is still running.
    // The loop advances one second at a time, far less than the 30 s limit below.
    calls.push_back({std::move(point), std::move(args.dialedServerIds)});
    try {
      co_await rt::withTimeout(args.abort.wait(), 30s);
    } catch (const rt::TimeoutError&) {
    }
    sawAbort = args.abort.aborted();
    // What a test cut short by another one reads: clean-looking witnesses.
    ExperimentTestResult r = glueCleanResult();
    // All else in the result is clean, so the `aborted` flag is the one thing that can keep it
    // from being kept.
    r.aborted = sawAbort;
    co_return r;
  };
  // Starts from empty learning for this account, so anything found in it at the end would have
  // come from this test.
  deps.learning->save(AutoLearning::forAccount(AutoLearning{}, efx::kScope));
  auto& ctl = makeGlue();
  auto s = planSession();
  VpnStatus quiet = statusOf(VpnState::connected, "buc-1");
  quiet.effective = *efx::observation().effective;
  const auto driver = glueDrive(ctl, io, glueSizedChallenger(), quiet, true, calls);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(driver->running());
  EXPECT_FALSE(ctl.state().testing) << "an automatic test does not mark the view as testing";

  partsOf(ctl).measures.beginLegacyTest();
  // Runs what is ready without moving the clock on, so `sawAbort` comes from the abort and not
  // from the 30 s running out.
  settle(io);
  EXPECT_TRUE(sawAbort);
  EXPECT_FALSE(driver->running());
  EXPECT_TRUE(ctl.state().testing);
  partsOf(ctl).measures.endLegacyTest();
  EXPECT_FALSE(s->entry.downMbps);
  const AutoLearning learning = deps.learning->load();
  EXPECT_TRUE(learning.pending.empty());
  EXPECT_TRUE(learning.incumbents.empty()) << "no rate hint either";
  const auto entries = deps.ledger->load(ctl.deps().now()).entries();
  // The cancelled test leaves its entry in the ledger instead of removing it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, ReservationState::cancelled);
}

// A UDP acceleration test refused for want of CPU on a quiet tunnel goes
// into the learning, or not, by the switch and the window.
TEST_F(ExperimentGlueTest, ACpuRefusalOfAUdpTestIsLearntByTheSwitchAndTheWindow) {
  // The same rule as the host's `cpuRefusalIsEvidence`, here followed through the driver to what
  // is stored.
  struct Case {
    bool stepUpWithoutLoad;
    bool drawn;
    bool recorded;
  } cases[] = {{true, true, false}, {true, false, true}, {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "switch " << c.stepUpWithoutLoad << ", drawn " << c.drawn);
    deps.tuning.cpuStepUpWithoutMachineLoad = c.stepUpWithoutLoad;
    deps.appUiDrawingProvider->set(c.drawn);
    // Each case a new day's first test of this network.
    deps.ledger->save(ExperimentLedger{});
    deps.learning->save(AutoLearning::forAccount(AutoLearning{}, efx::kScope));
    // Needed for more than the count: `glueDrive` feeds nothing while the list still holds the
    // call of the case before.
    calls.clear();
    log->lines.clear();
    auto& ctl = makeGlue();
    planSession();
    AutoExperimentRequest request = glueSizedChallenger();
    // A UDP test checks the CPU after its UDP wait.
    request.udpAccel = true;
    request.udpWait = true;
    VpnStatus quiet = statusOf(VpnState::connected, "buc-1");
    quiet.effective = *efx::observation().effective;
    quiet.effective->dataPath = EffectiveDataPath::udpAccel;
    quiet.effective->udpActive = true;
    // No CPU sample: no room, and nothing else to blame.
    glueDrive(ctl, io, request, quiet, false, calls);
    // The test did reach the runner, which recorded the call and then had `afterWait` say no. A
    // refusal before the start would leave the list empty.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& l) {
      return l.find("(no CPU room (no CPU sample))") != std::string::npos;
    })) << "refused after the UDP wait";
    // `udpStability` was empty at the start of the case, so an entry in it can only come from this
    // refusal.
    EXPECT_EQ(!deps.learning->load().udpStability.empty(), c.recorded);
  }
  deps.appUiDrawingProvider->set(true);
}

}  // namespace
}  // namespace qb::app::testing
