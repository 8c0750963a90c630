// The user speed test on the manual clock: the offer the screens show, the
// user's run through a plan run's driver with its time limit, the refusal,
// the history record of a finished test, and the stalls an experiment
// counts against the network.

#include "app/connection/user_speed_measure.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb::app::testing {
namespace {

namespace utEfx = qb::evidence_fixtures;
using namespace std::chrono_literals;
using qb::testing::settle;

// The session, the plan run and the driver's setup all carry this id. A test that wants the
// session of another plan gives that session a different planId, and the finished result is then
// left out of the history.
constexpr const char* kUserTestPlanId = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::int64_t kUserTestMiB = 1'048'576;

// The pair of 8 and half, with no UDP acceleration, equals the effective profile in the fixture's
// observation. On the tcpPrimary lane this request therefore needs no reconnect, so whatever
// differs in an offer comes from the edit a case makes to its copy.
AutoExperimentRequest userTestRequest() {
  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::challenger;
  r.pair = AutoCountCandidate{8, true};
  r.rates = AutoRates{40'000'000, 8'000'000, false};
  r.bytes = 400'000'000;
  r.dailyBytes = 100'000'000;
  r.userOnly = true;
  return r;
}

// The upload's rttP95Ms is cleared so that a record's latency has to come from the download: the
// history test expects 40 ms from its 40.5. This function adds no issues, and the stall test sets
// "testPointBusy" on its own copy.
ExperimentTestResult userTestCleanResult() {
  ExperimentTestResult r;
  r.download = utEfx::witness(WitnessDirection::download);
  r.upload = utEfx::witness(WitnessDirection::upload);
  r.upload->rttP95Ms.reset();
  r.downloadBytes = 50'000'000;
  r.uploadBytes = 50'000'000;
  return r;
}

// Holds two kinds of values on purpose. The record of a finished test must repeat the fingerprint,
// profile, port, lane, scope, policy revision and explored flag. It must not repeat the server id,
// the 2 reconnects or the failure, so these are set to values that would show up if the whole
// entry were copied.
DiagnosticsEntry userTestSessionEntry() {
  DiagnosticsEntry e;
  e.time = MillisTime(std::chrono::milliseconds(utEfx::kT));
  e.fingerprint.transport = Transport::wifi;
  e.fingerprint.publicPrefix = "198.51.100.0/24";
  e.serverId = "record-srv";
  e.port = 443;
  e.lane = "proxy";
  e.accountScope = utEfx::kScope;
  e.policyRevision = 3;
  e.explored = true;
  e.profile.maxConnections = 8;
  e.profile.halfConnection = true;
  e.reconnects = 2;
  e.failed = true;
  return e;
}

class UserSpeedTest : public ControllerHarness {
 protected:
  UserSpeedTest() {
    // No traffic warm-up holds a session's counters back.
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    // The status shows "buc-1" while the session entry names "record-srv". The two differ so that
    // the history test can tell which one the record took its server from.
    status = statusOf(VpnState::connected, "buc-1");
    status.effective = *utEfx::observation().effective;
    status.connections = 8;
  }
  // The drivers log into this fixture when the controller stops them.
  ~UserSpeedTest() override { controller.reset(); }

  // The host callbacks capture the fixture, so a test may change live, otherLoad, status or result
  // after the driver exists and the driver sees the new value at its next call. The request is
  // different: it is copied here, so a change to it must come before connectedPlan.
  AutoExperimentSetup driverSetup() {
    AutoExperimentSetup s;
    s.context = utEfx::context();
    s.requests[AutoLane::tcpPrimary] = request;
    s.request = request;
    s.planId = kUserTestPlanId;
    s.accountScope = utEfx::kScope;
    s.host.status = [this] { return status; };
    s.host.live = [this] { return live; };
    s.host.busy = [] { return false; };
    s.host.dataSavingNow = []() -> std::optional<bool> { return false; };
    s.host.cpuRoom = [] { return true; };
    s.host.cpuRoomWhyNot = [] { return std::optional<std::string>(); };
    s.host.otherLoad = [this] { return otherLoad; };
    s.host.cpuUnattributed = [] { return false; };
    s.host.cpuSampleNotQuiet = [] { return true; };
    s.host.cpuRefusalIsEvidence = [] { return false; };
    s.host.powerSaving = []() -> boost::asio::awaitable<bool> { co_return false; };
    s.host.nextStatus = []() -> boost::asio::awaitable<void> { co_return; };
    // The ledger lives in the fixture and outlasts a controller. What one run books is still there
    // for the next driver, so a test that runs several cases has to reset it between them.
    s.loadLedger = [this](MillisTime) { return ledger; };
    s.saveLedger = [this](const ExperimentLedger& l) { ledger = l; };
    s.newId = [this] { return "r" + std::to_string(++ids); };
    // The driver's wall clock stands still at the fixture's time. Only the loop's clock moves when
    // a test advances it, so time limits pass without the ledger's day changing.
    s.clock = [] { return MillisTime(std::chrono::milliseconds(utEfx::kT)); };
    // Stands in for the real transfer: it counts the run, lets duringRun change the session while
    // the test is under way, and then hands back the fixture's result. The hook has to come before
    // the result is returned, or the change would no longer fall inside the run.
    s.runner = [this](ExperimentTestPlan, ExperimentAbort, ExperimentCounterRead, ExperimentCarrierRead,
                      bool) -> boost::asio::awaitable<ExperimentTestResult> {
      ++runs;
      if (duringRun) duringRun();
      co_return result;
    };
    s.log = [this](const std::string& line) { driverLines.push_back(line); };
    s.scrub = [](std::string_view text) { return std::string(text); };
    return s;
  }

  ConnectionController& makeUserTest() { return make(); }

  // A connected plan session whose run has a connected driver.
  PlanRun& connectedPlan(ConnectionController& ctl) {
    // The session, its plan id and the connected status are in place before the driver is told of
    // the connection. The returned reference points at the run the controller holds. A copy of it
    // counts as another run and gets no offer and no test, so callers must pass the reference on.
    SessionTuning t;
    t.mtuPlanned = true;
    auto s = launchOn(ctl, std::move(t), userTestSessionEntry());
    s->planId = kUserTestPlanId;
    // The display needs the connected status as well as the published view. The offer follows the
    // display: once that takes a reconnecting status, publishing again removes the offer.
    partsOf(ctl).display.take(status);
    ControllerTestView(ctl).publish({.vpn = status});
    PlanRun& run = ControllerTestView(ctl).planRun().emplace();
    run.id = kUserTestPlanId;
    run.connectedLane = AutoLane::tcpPrimary;
    run.driver = std::make_shared<AutoExperimentDriver>(io.get_executor(), driverSetup());
    run.driver->onConnected(AutoIntent{"e1", 2}, AutoLane::tcpPrimary);
    settle(io);
    return run;
  }

  // Starts the user's test and lets the clock run `span`.
  bool startAndRun(ConnectionController& ctl, PlanRun& run, rt::LoopClock::duration span) {
    // The flag is shared because the coroutine can outlive this function: when the span ends
    // before the test does, false is returned and the coroutine stays suspended. A reference to a
    // local would then dangle. For the same reason the lambda takes its values as parameters,
    // since captures would die with the temporary lambda.
    auto ended = std::make_shared<bool>(false);
    rt::spawn(
        io, [](ConnectionController& c, PlanRun& r, std::shared_ptr<bool> e) -> boost::asio::awaitable<void> {
          co_await partsOf(c).experiments.startUserTest(r);
          *e = true;
        }(ctl, run, ended));
    // The test has to start and reach its waits before the clock moves, so that the whole span
    // counts towards its time limit.
    settle(io);
    qb::testing::advance(io, span);
    return *ended;
  }

  std::size_t historySize() const { return deps.diagnostics->state().size(); }

  AutoExperimentRequest request = userTestRequest();
  ExperimentTestResult result = userTestCleanResult();
  VpnStatus status;
  ExperimentLedger ledger;
  std::function<void()> duringRun;
  std::vector<std::string> driverLines;
  int runs = 0, ids = 0;
  // With live false the driver keeps waiting and never calls the runner, which is how the time
  // limit is reached. With otherLoad true the test is refused with ExperimentRefusal::otherLoad.
  bool live = true, otherLoad = false;
};

// Both directions are added first and then rounded down. 524,288 + 524,287 is 1,048,575 bytes, one
// short of a MiB, and gives 0, while two halves of 524,288 give 1. Rounding each direction alone
// would lose that last MiB.
TEST(UserTestOffer, DataIsTheTestsBytesInWholeMiB) {
  struct Case {
    std::int64_t down, up, mib;
  } cases[] = {
      {300 * kUserTestMiB, 120 * kUserTestMiB, 420},
      {1'048'575, 0, 0},
      {524'288, 524'287, 0},
      {524'288, 524'288, 1},
  };
  for (const auto& c : cases) {
    ExperimentTestPlan plan;
    plan.downloadBytes = c.down;
    plan.uploadBytes = c.up;
    EXPECT_EQ(userTestDataMiB(plan), c.mib) << c.down << " + " << c.up;
  }
}

// A reconnect is needed when the pair, the lane or the UDP acceleration differs from what the
// session carries. udpOffCheck asks for more than udpWait: acceleration must be off and the
// purpose must not be baseline, which is why the last case changes the purpose that
// userTestRequest sets to challenger.
TEST(UserTestOffer, ProfileReconnectAndUdpCheckFollowTheRequest) {
  const EffectiveTunnelProfile onEight = *utEfx::observation().effective;  // 8, half, TCP
  struct Case {
    const char* what;
    std::function<void(AutoExperimentRequest&)> edit;
    AutoLane lane;
    bool needsReconnect, udpAcceleration, udpOffCheck;
  } cases[] = {
      {"the session carries the pair", [](AutoExperimentRequest&) {}, AutoLane::tcpPrimary, false, false,
       false},
      {"another pair",
       [](AutoExperimentRequest& r) {
         r.pair = AutoCountCandidate{4, false};
       },
       AutoLane::tcpPrimary, true, false, false},
      {"another lane", [](AutoExperimentRequest&) {}, AutoLane::tcpOtherPorts, true, false, false},
      {"UDP acceleration on a TCP session",
       [](AutoExperimentRequest& r) {
         r.udpAccel = true;
         r.udpWait = true;
       },
       AutoLane::tcpPrimary, true, true, false},
      {"the UDP check with acceleration off",
       [](AutoExperimentRequest& r) {
         r.udpAccel = false;
         r.udpWait = true;
       },
       AutoLane::tcpPrimary, false, false, true},
      {"a baseline is no UDP check",
       [](AutoExperimentRequest& r) {
         r.purpose = AutoExperimentPurpose::baseline;
         r.udpWait = true;
       },
       AutoLane::tcpPrimary, false, false, false},
  };
  for (const auto& c : cases) {
    AutoExperimentRequest r = userTestRequest();
    c.edit(r);
    const auto offer = userTestOfferFor(r, c.lane, onEight);
    ASSERT_TRUE(offer) << c.what;
    EXPECT_EQ(offer->count, r.pair->count) << c.what;
    EXPECT_EQ(offer->half, r.pair->half) << c.what;
    EXPECT_EQ(offer->needsReconnect, c.needsReconnect) << c.what;
    EXPECT_EQ(offer->udpAcceleration, c.udpAcceleration) << c.what;
    EXPECT_EQ(offer->udpOffCheck, c.udpOffCheck) << c.what;
    // The expected data is worked out from the request's own plan and not written as a number, so
    // a change to the plan's sizes does not break this test. The rounding itself is checked in the
    // test above.
    EXPECT_EQ(offer->dataMiB, userTestDataMiB(experimentPlanForUser(r))) << c.what;
  }
  AutoExperimentRequest discovery = userTestRequest();
  discovery.pair.reset();
  EXPECT_FALSE(userTestOfferFor(discovery, AutoLane::tcpPrimary, onEight)) << "no pair, no offer";
  EXPECT_TRUE(userTestOfferFor(userTestRequest(), AutoLane::tcpPrimary, std::nullopt)->needsReconnect)
      << "an unknown profile needs the reconnect";
}

TEST_F(UserSpeedTest, OfferIsPublishedOnceAndGoesWithTheSession) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  int changes = 0;
  auto sub = ctl.listen([&](const ConnectionViewState&, const ConnectionViewState&) { ++changes; });
  partsOf(ctl).experiments.publishUserTestOffer(run);
  ASSERT_TRUE(ctl.state().userTest);
  EXPECT_EQ(ctl.state().userTest->count, 8);
  EXPECT_TRUE(ctl.state().userTest->half);
  EXPECT_FALSE(ctl.state().userTest->needsReconnect);
  EXPECT_EQ(ctl.state().userTest->dataMiB, userTestDataMiB(experimentPlanForUser(request)));
  EXPECT_EQ(changes, 1);
  partsOf(ctl).experiments.publishUserTestOffer(run);
  EXPECT_EQ(changes, 1) << "an equal offer leaves the view as it is";

  partsOf(ctl).display.take(statusOf(VpnState::reconnecting, "buc-1"));
  partsOf(ctl).experiments.publishUserTestOffer(run);
  EXPECT_FALSE(ctl.state().userTest) << "not connected: no offer";
  partsOf(ctl).display.take(status);
  partsOf(ctl).experiments.publishUserTestOffer(run);
  ASSERT_TRUE(ctl.state().userTest);

  // The copy has the same id and the same driver, so being a different object is all that sets it
  // apart. The offer is published again afterwards, so that the stopped driver is seen to remove
  // an offer and not merely to add none.
  PlanRun other = run;  // a run that is not the controller's
  partsOf(ctl).experiments.publishUserTestOffer(other);
  EXPECT_FALSE(ctl.state().userTest) << "another run's driver offers nothing here";
  partsOf(ctl).experiments.publishUserTestOffer(run);
  run.driver->stop();
  partsOf(ctl).experiments.publishUserTestOffer(run);
  EXPECT_FALSE(ctl.state().userTest) << "a stopped driver offers nothing";
}

// Follows one test from offer to history. The listener notes only the changes of the testing flag,
// so {true, false} proves that it went up once and came down once, however many other changes the
// view had.
TEST_F(UserSpeedTest, UserTestRunsAndWritesItsHistoryRecord) {
  auto& ctl = makeUserTest();
  AccountInfo account;
  account.planMbpsDown = 100;
  ControllerTestView(ctl).publish({.account = account});
  PlanRun& run = connectedPlan(ctl);
  partsOf(ctl).experiments.publishUserTestOffer(run);
  ASSERT_TRUE(ctl.state().userTest);
  const std::size_t before = historySize();
  std::vector<bool> testing;
  auto sub = ctl.listen([&](const ConnectionViewState& a, const ConnectionViewState& b) {
    if (a.testing != b.testing) testing.push_back(b.testing);
  });

  ASSERT_TRUE(startAndRun(ctl, run, 10s));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(testing, (std::vector<bool>{true, false}));
  EXPECT_FALSE(partsOf(ctl).experiments.userTestRunning());
  EXPECT_FALSE(ctl.state().userTest) << "the test ran: nothing more to offer";
  EXPECT_FALSE(ctl.state().userTestRefusal);
  ASSERT_EQ(historySize(), before + 1);

  const auto& history = deps.diagnostics->state();
  // The record is looked up by its source and not by its place, so the test does not depend on the
  // order in which the history keeps its entries.
  auto it = std::find_if(history.begin(), history.end(),
                         [](const DiagnosticsEntry& e) { return e.speedSource == "experiment"; });
  ASSERT_NE(it, history.end());
  const DiagnosticsEntry& e = *it;
  const DiagnosticsEntry record = userTestSessionEntry();
  EXPECT_NE(e.time, record.time) << "a record of its own";
  EXPECT_EQ(e.fingerprint, record.fingerprint);
  EXPECT_EQ(e.profile, record.profile);
  EXPECT_TRUE(e.explored);
  EXPECT_EQ(e.port, 443);
  EXPECT_EQ(e.lane, "proxy");
  EXPECT_EQ(e.accountScope, record.accountScope);
  EXPECT_EQ(e.policyRevision, 3);
  EXPECT_TRUE(e.automatic);
  EXPECT_EQ(e.serverId, "buc-1") << "the shown server before the record's";
  ASSERT_TRUE(e.latency);
  EXPECT_EQ(*e.latency, 40ms) << "the download's 40.5 ms, in the record's whole milliseconds";
  ASSERT_TRUE(e.downMbps && e.upMbps);
  EXPECT_DOUBLE_EQ(*e.downMbps, 40.0);
  EXPECT_DOUBLE_EQ(*e.upMbps, 40.0);
  EXPECT_EQ(e.connections, 8);
  EXPECT_TRUE(e.errors.empty());
  EXPECT_FALSE(e.failed) << "nothing of the session's own record";
  EXPECT_EQ(e.reconnects, 0);
  EXPECT_EQ(e.measuredOverUdp, false);
  ASSERT_TRUE(e.planLimitMbps);
  // The account's 100 becomes 104.8576 because the plan's megabit is counted as 1,048,576 bits and
  // the record's as 1,000,000: 100 x 1.048576.
  EXPECT_DOUBLE_EQ(*e.planLimitMbps, 104.8576);
  EXPECT_EQ(e.effective, status.effective);
  EXPECT_EQ(e.flows, 8);
  EXPECT_EQ(e.schema, 2);
}

// The result belongs to the session that was current when it ended.
TEST_F(UserSpeedTest, AResultOfASessionNoLongerCurrentIsNotRecorded) {
  // The first case is the control: it changes nothing and adds one record. The other two swap or
  // drop the session from inside the runner, so the test still runs and ends, but its result no
  // longer belongs to the current session and adds none.
  struct Case {
    const char* what;
    std::function<void(ConnectionController&)> meanwhile;
    std::size_t added;
  } cases[] = {
      {"the same session", [](ConnectionController&) {}, 1},
      {"the session of another plan",
       [](ConnectionController& c) {
         launchOn(c, {}, userTestSessionEntry());
         ControllerTestView(c).session()->planId = "another-plan";
       },
       0},
      {"no session any more", [](ConnectionController& c) { ControllerTestView(c).setSession(nullptr); }, 0},
  };
  for (const auto& c : cases) {
    auto& ctl = makeUserTest();
    PlanRun& run = connectedPlan(ctl);
    const std::size_t before = historySize();
    // The hook refers to this pass's locals, which is sound because startAndRun is asserted to
    // have ended within the same pass.
    duringRun = [&] { c.meanwhile(ctl); };
    ASSERT_TRUE(startAndRun(ctl, run, 10s)) << c.what;
    EXPECT_EQ(runs, 1) << c.what;
    EXPECT_EQ(historySize(), before + c.added) << c.what;
    EXPECT_FALSE(ctl.state().testing) << c.what;
    // The fixture outlives each case's controller. The run count and the ledger start afresh here,
    // while the history keeps growing, which is why its size is read anew in every pass.
    runs = 0;
    ledger = ExperimentLedger{};
  }
}

TEST_F(UserSpeedTest, TheTimeLimitStopsTheDriverWithoutARefusal) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  live = false;  // the driver waits for the session to be its own
  partsOf(ctl).experiments.publishUserTestOffer(run);
  ASSERT_FALSE(startAndRun(ctl, run, 179s)) << "still waiting";
  EXPECT_TRUE(ctl.state().testing);
  EXPECT_FALSE(ctl.state().userTest) << "the offer goes while the test runs";
  EXPECT_TRUE(partsOf(ctl).experiments.userTestRunning());
  // 179 s and this one make 180 s, where the limit falls. Settling afterwards lets the stopped
  // driver and the waiting coroutine finish before the state is checked.
  qb::testing::advance(io, 1s);
  settle(io);
  EXPECT_TRUE(run.driver->stopped());
  EXPECT_FALSE(partsOf(ctl).experiments.userTestRunning());
  EXPECT_FALSE(ctl.state().testing);
  EXPECT_FALSE(ctl.state().userTestRefusal);
  EXPECT_FALSE(ctl.state().userTest) << "a stopped driver offers nothing";
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(historySize(), 0u);
}

TEST_F(UserSpeedTest, TheTimeLimitKeepsTheAppsOwnTestShowing) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  live = false;
  // The app's own test is begun and never ended here. At 181 s the user's test is past its limit
  // and has returned, but clearing the testing flag with it would hide the one still running.
  partsOf(ctl).measures.beginLegacyTest();  // a speed test of the app itself runs beside it
  ASSERT_TRUE(startAndRun(ctl, run, 181s));
  EXPECT_TRUE(ctl.state().testing);
}

TEST_F(UserSpeedTest, ARefusalIsShownAndTheTestOfferedAgain) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  otherLoad = true;
  ASSERT_TRUE(startAndRun(ctl, run, 10s));
  ASSERT_TRUE(ctl.state().userTestRefusal);
  EXPECT_EQ(*ctl.state().userTestRefusal, ExperimentRefusal::otherLoad);
  EXPECT_TRUE(ctl.state().userTest) << "the user may try again";
  EXPECT_FALSE(ctl.state().testing);
  EXPECT_EQ(historySize(), 0u);

  // The same driver is asked again, which shows that a refusal does not stop it, unlike the time
  // limit.
  otherLoad = false;
  ASSERT_TRUE(startAndRun(ctl, run, 10s));
  EXPECT_FALSE(ctl.state().userTestRefusal) << "the next test clears it";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(historySize(), 1u);
}

TEST_F(UserSpeedTest, ASecondAskWhileATestRunsRecordsItOnce) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  const std::size_t before = historySize();
  bool first = false;
  // This ask is only queued until startAndRun settles the loop, and it comes first in line. The
  // second then finds a test running and returns without a run or a record of its own.
  rt::spawn(io, [](ConnectionController& c, PlanRun& r, bool& ended) -> boost::asio::awaitable<void> {
    co_await partsOf(c).experiments.startUserTest(r);
    ended = true;
  }(ctl, run, first));
  ASSERT_TRUE(startAndRun(ctl, run, 10s)) << "the second ask returns at once";
  EXPECT_TRUE(first);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(historySize(), before + 1);
  EXPECT_FALSE(partsOf(ctl).experiments.userTestRunning());
}

TEST_F(UserSpeedTest, NothingWithoutADriverOrForAnotherRun) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  // This run has the right id but no driver, and the copy below has both but is not the
  // controller's. Neither may start a test, so a matching plan id is not enough.
  PlanRun bare;
  bare.id = kUserTestPlanId;
  ASSERT_TRUE(startAndRun(ctl, bare, 1s));
  PlanRun other = run;
  ASSERT_TRUE(startAndRun(ctl, other, 1s));
  EXPECT_FALSE(ctl.state().testing);
  EXPECT_FALSE(partsOf(ctl).experiments.userTestRunning());
  EXPECT_EQ(runs, 0);
}

// The stall input of each test in order, on sessions of one network.
TEST_F(UserSpeedTest, TheSecondStalledExperimentOnANetworkAsksForAReprobe) {
  // The steps build on each other and must keep their order. The count belongs to the network's
  // fingerprint and carries over from session to session, while each session adds at most one
  // stall: 0, 1, 1, 1, 2, 3. A stall here is a measured latency with a "download" error and no
  // download speed.
  auto& ctl = makeUserTest();
  ThroughputResult stalled;
  stalled.latency = 30ms;
  stalled.errors = {"download"};
  ThroughputResult moved = stalled;
  moved.downMbps = 12.0;
  ThroughputResult busy = stalled;
  busy.errors = {"download", "testPointBusy"};
  struct Step {
    const char* what;
    bool newSession;
    bool reprobed;
    ThroughputResult input;
    int count;
    bool wanted;
  } steps[] = {
      {"a download that moved", true, false, moved, 0, false},
      {"the first stall only counts", false, false, stalled, 1, false},
      {"one stall per session", false, false, stalled, 1, false},
      {"a busy point never counts", true, false, busy, 1, false},
      {"the second on the network", true, false, stalled, 2, true},
      {"a re-probed session wants no other", true, true, stalled, 3, false},
  };
  std::shared_ptr<Session> s;
  for (const auto& step : steps) {
    if (step.newSession) {
      SessionTuning t;
      t.mtuPlanned = true;
      s = launchOn(ctl, std::move(t), userTestSessionEntry());
      s->reprobed = step.reprobed;
    }
    partsOf(ctl).experiments.noteExperimentStall(*s, step.input);
    EXPECT_EQ(partsOf(ctl).measures.stallCount(s->entry.fingerprint.id()), step.count) << step.what;
    EXPECT_EQ(s->reprobeWanted, step.wanted) << step.what;
  }
}

// Through the end of a user test: a busy point never counts, and the
// second stall's re-probe is taken once the test no longer shows.
TEST_F(UserSpeedTest, AUserTestsStallFollowsTheTestsIssues) {
  auto& ctl = makeUserTest();
  PlanRun& run = connectedPlan(ctl);
  const std::string network = ControllerTestView(ctl).session()->entry.fingerprint.id();
  ExperimentRun stalled;
  stalled.result = userTestCleanResult();
  stalled.result->download->bytes = 0;
  stalled.result->download->steadyBytes.reset();
  ExperimentRun busy = stalled;
  busy.result->issues = {"testPointBusy"};

  // The busy run goes first because it must leave the session's stall unspent. Had it set
  // stallNoted, the real stall below would not be counted.
  partsOf(ctl).experiments.afterUserTest(run, busy);
  EXPECT_EQ(partsOf(ctl).measures.stallCount(network), 0) << "a busy point says nothing of the tunnel";
  EXPECT_FALSE(ControllerTestView(ctl).session()->stallNoted);
  // A quick test stalled here before.
  ThroughputResult quickStall;
  quickStall.latency = std::chrono::milliseconds(30);
  // noteStall raises the network's count to 1 but does not use up the session's one experiment
  // stall, so the user test that follows can still bring it to 2.
  partsOf(ctl).measures.noteStall(*ControllerTestView(ctl).session(), quickStall);
  ASSERT_EQ(partsOf(ctl).measures.stallCount(network), 1);
  partsOf(ctl).experiments.afterUserTest(run, stalled);
  EXPECT_EQ(partsOf(ctl).measures.stallCount(network), 2);
  EXPECT_TRUE(ControllerTestView(ctl).session()->stallNoted);
  EXPECT_FALSE(ControllerTestView(ctl).session()->reprobeWanted) << "the re-probe was started";
}

}  // namespace
}  // namespace qb::app::testing
