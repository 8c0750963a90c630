// Test now on a connected session (the MTU measure, the quick test, the
// record and the one reconnect for an MTU clearly too large), the reconnect
// that carries a pending user test to the next plan, forgetting what was
// learned, and whether edited settings differ from the session's.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/mtu_stand_ins.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// The fixed wall clock of the tests: the records test now writes are the
// ones at or after it.
constexpr MillisTime kTestNowAt{std::chrono::milliseconds(1'800'000'000'000)};

// A user-only request for (4, half) on the TCP primary lane.
AutoExperimentRequest testNowRequest(AutoLane lane = AutoLane::tcpPrimary) {
  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::challenger;
  // The log prints this pair as (4, half). A session whose effective profile already has 4
  // connections with half active can start the test at once; otherwise test now has to reconnect
  // first.
  r.pair = AutoCountCandidate{4, true};
  r.userOnly = true;
  r.lane = lane;
  r.bytes = 400'000'000;
  return r;
}

// The route digest is the one part that varies. Two contexts that differ in it alone count as
// different places for a pending test, unless one lists the other's digest among its twins.
EvidenceContext testNowContext(std::string routeDigest = "22222222222222222222222222222222") {
  EvidenceContext c;
  c.accountScope = "0123456789abcdef0123456789abcdef";
  c.networkDigest = "11111111111111111111111111111111";
  c.transport = Transport::wifi;
  c.routeDigest = std::move(routeDigest);
  c.engineId = "helper";
  c.engineVersion = "1";
  return c;
}

// A real controller on a fixed wall clock over a path tester and an engine
// whose disconnect may take its time; a signed-in account.
class TestNowTest : public ControllerHarness {
 public:
  TestNowTest() {
    deps.now = [] { return kTestNowAt; };
    // The tuning clock is a copy of deps.now, so it has to be assigned after it. freshNow comes
    // last in the constructor because it makes the controller, which should find all of these in
    // place.
    deps.tuning.clock = deps.now;
    deps.tuning.measureDelay = 1s;
    deps.tuning.sizeRenegotiate = []() -> boost::asio::awaitable<ProbeAnswer> {
      co_await rt::sleepFor(10ms);
      co_return ProbeAnswer{MtuProbeOutcome::ok, std::nullopt, false, std::nullopt};
    };
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    freshNow();
  }

  // A fresh controller, engine, tester and records for one case.
  void freshNow() {
    // The old controller goes first, so it is no longer there while its engine, tester and stores
    // are swapped or emptied below.
    controller.reset();
    mtuEngine = std::make_shared<MtuEngine>(io.get_executor());
    // Three pointers to one engine: the fixture emits statuses through engine, the controller gets
    // deps.engine, and the tests read the connect and disconnect counts from mtuEngine. If one of
    // them kept the former engine, the counts would belong to another case.
    engine = mtuEngine;
    deps.engine = mtuEngine;
    tester = std::make_shared<PathTester>();
    deps.tuning.mtuTest = tester;
    // stored() and lastRecord() read these two stores, so without the clearing a case could pass
    // on the results of the one before it. The settings are not reset here; a case that depends on
    // them saves its own.
    deps.endpointMemory->reset();
    deps.diagnostics->clear();
    log->lines.clear();
    quickAnswer = ThroughputResult{20ms, 48.5, 12.5, {}, std::nullopt, 30'000'000, 12'000'000};
    quickFails = false;
    quickRuns = 0;
    // The run is counted before the wait, so a test that fails counts too. quickFails and
    // quickAnswer are read only after the second has passed, which lets a case change them after
    // freshNow has made the controller.
    deps.tuning.throughputTest = [this](ThroughputTestArgs) -> boost::asio::awaitable<ThroughputResult> {
      ++quickRuns;
      co_await rt::sleepFor(1s);
      if (quickFails) throw std::runtime_error("test point gone");
      co_return quickAnswer;
    };
    make();
  }
  ConnectionController& ctl() { return *controller; }
  SessionMeasure& measures() { return partsOf(*controller).measures; }
  using ControllerHarness::view;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return qb::testing::runFor(io, std::move(task), std::chrono::minutes(1));
  }
  // Test now to its end, then time for a reconnect it started.
  void testNow() {
    run(ctl().runTestNow());
    wait(30s);
  }

  NetworkFingerprint fingerprint() const { return liveNetwork(); }
  // Null when nothing is stored for the network, which is itself a result: callers check the
  // pointer before they read a field.
  const NetworkFlags* stored() { return deps.endpointMemory->memory().peekFlags(fingerprint().id()); }
  void saveSettings(const AppSettings::Changes& changes) { saveSettingChanges(*settings, changes); }
  // A cached account checked `age` ago.
  void cacheAccount(std::chrono::microseconds age) { cacheAccountAged(*settings, age); }

  VpnStatus statusFor(const Live& l) const { return liveStatus(l); }
  // A session of the current attempt, connected.
  std::shared_ptr<Session> connected(const Live& l = {}) {
    // The launch gives the controller a session of its own before the connected status arrives.
    // The status fed alone also leads to the connected state, but with no session behind it, which
    // is the situation of the test that falls back to the settings.
    auto s = launchLive(ctl(), l);
    feed(statusFor(l));
    return s;
  }

  // The records test now wrote: the sessions' own carry no time of the
  // fixture's clock.
  std::vector<DiagnosticsEntry> testNowRecords() const {
    std::vector<DiagnosticsEntry> out;
    for (const auto& e : deps.diagnostics->state())
      if (e.time >= kTestNowAt) out.push_back(e);
    return out;
  }
  std::optional<DiagnosticsEntry> lastRecord() const {
    const auto list = testNowRecords();
    if (list.empty()) return std::nullopt;
    // The empty list has returned above, because max_element would give end() for it and that must
    // not be dereferenced. With the wall clock fixed, times can be equal; the first of the equal
    // ones is then returned.
    return *std::max_element(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.time < b.time; });
  }
  bool loggedStart(std::string_view head) const { return countLines(head) > 0; }

  // The plan run of the session with a driver that offers a user test.
  PlanRun& offerUserTest(const AutoExperimentRequest& request) {
    AutoExperimentSetup setup;
    setup.context = testNowContext();
    setup.request = request;
    // This replaces the run the controller had. The context is copied out of the setup before the
    // setup is moved into the driver, so the two agree. A test that reads the run after a
    // disconnect holds view().planRun().shared() instead of this reference.
    PlanRun& run = view().planRun().emplace();
    run.id = "plan-1";
    run.context = setup.context;
    run.connectedLane = AutoLane::tcpPrimary;
    run.driver = std::make_shared<AutoExperimentDriver>(io.get_executor(), std::move(setup));
    return run;
  }

  std::shared_ptr<MtuEngine> mtuEngine;
  // Its path is the largest size that gets through, bounds keeps the low and high end of each
  // measurement, runs counts them, and during is a hook called while one is under way.
  std::shared_ptr<PathTester> tester;
  ThroughputResult quickAnswer;
  bool quickFails = false;
  int quickRuns = 0;
};

// The gap is 1400 less the measured value. No measurement, or one at or above 1400, keeps the
// profile; a gap of 1 to 40 lowers the MTU for the next connect; from 41 on (1359) the session is
// worth a reconnect.
TEST_F(TestNowTest, AdviceByTheGapBelowTheProfileMtu) {
  struct Case {
    std::optional<int> measured;
    MtuAdvice advice;
  };
  const Case cases[] = {
      {std::nullopt, MtuAdvice::keep},  {1500, MtuAdvice::keep},          {1400, MtuAdvice::keep},
      {1399, MtuAdvice::lowerNextTime}, {1360, MtuAdvice::lowerNextTime}, {1359, MtuAdvice::reconnect},
      {1280, MtuAdvice::reconnect},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TestNow::testNowMtuAdvice(c.measured, 1400), c.advice) << c.measured.value_or(0);
}

TEST_F(TestNowTest, Gap40KeepsTheSessionAndGap41ReconnectsOnce) {
  struct Case {
    const char* name;
    int path;
    int disconnects;
    std::optional<int> maxMtu;
    std::optional<int> measuredMax;
  };
  const Case cases[] = {
      {"gap 40", 1360, 0, 1360, 1360},
      {"gap 41", 1359, 1, 1359, 1359},
      {"the profile's MTU passes", 1500, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    freshNow();
    connected({.mtu = 1400});
    // Set after freshNow, which puts a new tester in place and would drop an earlier value.
    tester->path = c.path;
    testNow();
    EXPECT_EQ(mtuEngine->disconnects, c.disconnects) << c.name;
    // The launched session does not count as an engine connect, so both counters show the
    // reconnect alone: 0 and 0 at a gap of 40, 1 and 1 at 41.
    EXPECT_EQ(mtuEngine->connects, c.disconnects) << c.name;
    EXPECT_EQ(partsOf(ctl()).mtuMemory.reconnected(), c.disconnects == 1) << c.name;
    ASSERT_EQ(tester->bounds.size(), 1u) << c.name;
    EXPECT_EQ(tester->bounds[0], std::make_pair(1280, 1400)) << c.name;
    const auto record = lastRecord();
    ASSERT_TRUE(record) << c.name;
    // The search runs from 1280 to the profile's 1400, so a path that takes 1500 is still recorded
    // as 1400. That equals the profile, and nothing is stored for the network.
    EXPECT_EQ(record->mtu, std::min(c.path, 1400)) << c.name;
    EXPECT_TRUE(record->mtuTested) << c.name;
    const NetworkFlags* flags = stored();
    EXPECT_EQ(flags ? flags->maxMtu : std::nullopt, c.maxMtu) << c.name;
    EXPECT_EQ(flags ? flags->measuredMax : std::nullopt, c.measuredMax) << c.name;
    EXPECT_FALSE(ctl().state().testing) << c.name;
    EXPECT_EQ(measures().legacyTests(), 0) << c.name;
  }
}

TEST_F(TestNowTest, NoSecondMtuReconnectUntilLearnedStateIsForgotten) {
  // A gap of 100 advises a reconnect at each measurement. What holds back the second one is
  // therefore the mark that this run of the app has had its reconnect, not the advice.
  tester->path = 1300;
  connected({.mtu = 1400});
  testNow();
  ASSERT_EQ(mtuEngine->disconnects, 1);
  // A new session in the same run of the app: measured, never reconnected.
  connected({.mtu = 1400});
  testNow();
  EXPECT_EQ(mtuEngine->disconnects, 1);
  EXPECT_EQ(lastRecord()->mtu, 1300);
  // Forgetting gives the run its one reconnect back.
  run(ctl().forgetLearned());
  connected({.mtu = 1400});
  testNow();
  EXPECT_EQ(mtuEngine->disconnects, 2);
}

TEST_F(TestNowTest, TheTopOfATunnelBelowItsProfileLowersTheMaximumOnly) {
  // The engine applied 1380 under a profile of 1400: the measurement is
  // capped there, and a value equal to the top is no measured maximum.
  connected({.mtu = 1400, .applied = 1380});
  testNow();
  ASSERT_EQ(tester->bounds.size(), 1u);
  EXPECT_EQ(tester->bounds[0].second, 1380);
  EXPECT_TRUE(logged("mtu: measurement capped at the applied MTU 1380 (test now)"));
  const NetworkFlags* flags = stored();
  ASSERT_TRUE(flags);
  // 1380 is stored because it is below the profile's 1400; in the case where the top was 1400
  // itself, reaching it stored nothing. measuredMax stays empty because the path may carry more
  // than the cap let the test try.
  EXPECT_EQ(flags->maxMtu, 1380);
  EXPECT_FALSE(flags->measuredMax);
  // The gap of 1400 to 1380 is 20, within the 40 that only lowers the next connect.
  EXPECT_EQ(mtuEngine->disconnects, 0);
}

TEST_F(TestNowTest, AMeasurementTheEngineDisturbedOrCouldNotMakeIsNotKept) {
  struct Case {
    const char* name;
    Live live;
    std::function<void(TestNowTest&)> during;
    int runs;
    std::string line;
  };
  const Case cases[] = {
      {"engine reconnected",
       {.mtu = 1400},
       [](TestNowTest& t) { ++t.view().session()->entry.reconnects; },
       1,
       "mtu: the engine reconnected during the measurement; the result is not kept"},
      {"engine applied its own MTU",
       {.mtu = 1400},
       [](TestNowTest& t) { t.engine->emit(t.statusFor({.mtu = 1400, .applied = 1320})); },
       1,
       "mtu: the engine applied 1320 during the test (was null); result ignored"},
      {"negotiated sizes",
       {.mtu = 1400, .seeded = true, .negotiated = true},
       nullptr,
       0,
       "mtu: negotiated sizes, the MTU test does not run"},
  };
  for (const auto& c : cases) {
    freshNow();
    connected(c.live);
    // Kept, this value would store a maximum and cause a reconnect (a gap of 100). The missing
    // maximum and the unchanged disconnect count below thus show that the result was really
    // dropped.
    tester->path = 1300;
    if (c.during) tester->during = [this, f = c.during] { f(*this); };
    testNow();
    EXPECT_EQ(tester->runs, c.runs) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name;
    const auto record = lastRecord();
    ASSERT_TRUE(record) << c.name;
    // The record is still written, since the quick test ran; it just makes no claim about the MTU.
    EXPECT_FALSE(record->mtu) << c.name;
    EXPECT_FALSE(record->mtuTested) << c.name;
    EXPECT_EQ(mtuEngine->disconnects, 0) << c.name;
    EXPECT_FALSE(stored() && stored()->maxMtu) << c.name;
  }
}

TEST_F(TestNowTest, TheRecordCarriesTheQuickTestAndTheSession) {
  // Only shortUpload reaches the record. noTestPoint is left out there and shows instead in the
  // missing quick-test log line.
  quickAnswer.errors = {"noTestPoint", "shortUpload"};
  auto s = connected({.mtu = 1400});
  // Deliberately not the server in the engine's status, which is buc-1, so the check below can
  // tell which of the two sources the record used. The port and the lane come from this entry.
  s->entry.serverId = "buc-2";
  s->entry.port = 443;
  s->entry.lane = "proxy";
  testNow();
  const auto r = lastRecord();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fingerprint, fingerprint());
  EXPECT_EQ(r->profile.mtu, 1400);
  // The engine's server first, the session's port and lane.
  EXPECT_EQ(r->serverId, "buc-1");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->lane, "proxy");
  EXPECT_EQ(r->latency, 20ms);
  EXPECT_EQ(r->downMbps, 48.5);
  EXPECT_EQ(r->errors, std::vector<std::string>{"shortUpload"});
  EXPECT_EQ(r->schema, 2);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->reconnects, 0);
  // No point inside the tunnel: no quick-test line.
  EXPECT_FALSE(loggedStart("test now (quick test)"));
  EXPECT_EQ(testNowRecords().size(), 1u);
}

TEST_F(TestNowTest, TheUsersTestMeasuresAHeldPointAndLiftsTheHold) {
  // Automatic tests skip a point that did not answer lately; the user's
  // test tries it, and a measurement ends the hold.
  connected({.mtu = 1400});
  // The wall clock stands still, so the hold has an age of zero when the test starts and cannot
  // have run out by itself.
  measures().holdNodePoint("buc-1", kTestNowAt);
  testNow();
  EXPECT_EQ(quickRuns, 1);
  EXPECT_FALSE(measures().nodeMissing().contains("buc-1"));
  EXPECT_TRUE(loggedStart("test now (quick test): moved 30.0 MB"));
}

TEST_F(TestNowTest, WithoutASessionOfThisAppTheRecordTakesTheSettings) {
  struct Case {
    const char* name;
    bool autoTuning;
    std::string proxy;
    TuningProfile profile;
  };
  TuningProfile manual;
  manual.maxConnections = 40;
  const Case cases[] = {
      {"automatic", true, "", tuningOfStage({8, true, deps.tuning.autoUdpStartsOn, false, 1400, false, 1})},
      {"manual, clamped", false, "proxy.example:3128", manual.clamped()},
  };
  for (const auto& c : cases) {
    freshNow();
    // freshNow leaves the settings alone, so each case writes all three values, the empty proxy
    // included. The manual profile is saved in both cases and autoTuning decides which one is
    // recorded; the manual one is saved as it is and expected clamped.
    saveSettings({.proxyHostPort = c.proxy, .autoTuning = c.autoTuning, .manualTuning = manual});
    // A status without a launch: the controller is connected but has no session, and so no network
    // reading or applied profile to take from it. That is why the transport is expected to be
    // unknown.
    feed(statusFor({}));
    ASSERT_EQ(ctl().state().vpn.state, VpnState::connected) << c.name;
    ASSERT_FALSE(view().session()) << c.name;
    testNow();
    const auto r = lastRecord();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->fingerprint.transport, Transport::unknown) << c.name;
    EXPECT_EQ(r->fingerprint.proxy, !c.proxy.empty()) << c.name;
    EXPECT_EQ(r->profile, c.profile) << c.name;
    EXPECT_EQ(r->automatic, c.autoTuning) << c.name;
    // Up to the platform's ceiling, and never a reconnect without a session.
    EXPECT_EQ(tester->bounds.at(0).second, 1500) << c.name;
    EXPECT_EQ(mtuEngine->disconnects, 0) << c.name;
  }
}

TEST_F(TestNowTest, AFailedQuickTestReleasesTheCountAndStoresNothing) {
  quickFails = true;
  connected({.mtu = 1400});
  tester->path = 1300;
  // The error reaches the caller of runTestNow. The path of 1300 would otherwise have led to a
  // record and a reconnect, so the empty results below come from the failure.
  EXPECT_THROW(run(ctl().runTestNow()), std::runtime_error);
  // The helper testNow would rethrow before its wait, so the time in which a reconnect could show
  // itself is given here by hand.
  qb::testing::advance(io, 30s);
  EXPECT_FALSE(ctl().state().testing);
  EXPECT_EQ(measures().legacyTests(), 0);
  EXPECT_TRUE(testNowRecords().empty());
  EXPECT_EQ(mtuEngine->disconnects, 0);
}

TEST_F(TestNowTest, IgnoredWhileNotConnectedOrWhileATestRuns) {
  run(ctl().runTestNow());
  connected({.mtu = 1400});
  // The flag is published by hand with no test behind it; the flag alone must turn the second call
  // away. The first call, above, came before there was a connection.
  view().publish({.testing = true});
  run(ctl().runTestNow());
  EXPECT_EQ(tester->runs, 0);
  EXPECT_EQ(quickRuns, 0);
  EXPECT_TRUE(testNowRecords().empty());
}

TEST_F(TestNowTest, AUserTestTheSessionCarriesStartsAtOnceWithoutTheMtuTest) {
  connected({.mtu = 1400});
  // This matches the requested pair on the session's own TCP lane: 4 connections granted and live,
  // half active, no UDP. The driver's test can begin without a reconnect.
  EffectiveTunnelProfile effective;
  effective.grantedConnections = 4;
  effective.liveConnections = 4;
  effective.halfActive = true;
  effective.udpActive = false;
  effective.dataPath = EffectiveDataPath::tcp;
  VpnStatus carrying = statusFor({.mtu = 1400});
  carrying.effective = effective;
  feed(carrying);
  // The comma runs offerUserTest first and discards its reference, then takes shared ownership of
  // the run it has just put in place. The other order would pick up the run from before.
  const std::shared_ptr<PlanRun> run = (offerUserTest(testNowRequest()), view().planRun().shared());
  testNow();
  EXPECT_TRUE(view().userTestRunning());
  EXPECT_TRUE(ctl().state().testing);
  EXPECT_EQ(tester->runs, 0);
  EXPECT_EQ(quickRuns, 0);
  EXPECT_FALSE(run->userTestReconnected);
  EXPECT_EQ(mtuEngine->disconnects, 0);
  // The driver ends the test: testing ends with it.
  run->driver->stop();
  qb::testing::advance(io, 1s);
  EXPECT_FALSE(view().userTestRunning());
  EXPECT_FALSE(ctl().state().testing);
}

TEST_F(TestNowTest, AUserTestThatNeedsAnotherProfileReconnectsOnceForIt) {
  // The slow disconnect keeps the reconnect open for 2 s, so the look at 1 s finds the request
  // still pending. With an instant disconnect it might already be dropped.
  mtuEngine->disconnectTakes = 2s;
  connected({.mtu = 1400});
  offerUserTest(testNowRequest());
  // The disconnect retires the run; the test reads it on.
  const std::shared_ptr<PlanRun> run = view().planRun().shared();
  // Spawned rather than run to its end, so that the state can be checked halfway through.
  rt::spawn(io, ctl().runTestNow());
  qb::testing::advance(io, 1s);
  EXPECT_TRUE(logged("auto experiment: reconnecting on (4, half) for the test"));
  ASSERT_TRUE(view().userTestReconnect());
  EXPECT_EQ(view().userTestReconnect()->contextKey, testNowContext().key());
  EXPECT_EQ(view().userTestReconnect()->request, testNowRequest());
  EXPECT_TRUE(run->userTestReconnected);
  qb::testing::advance(io, 30s);
  EXPECT_EQ(mtuEngine->disconnects, 1);
  EXPECT_EQ(mtuEngine->connects, 1);
  // No plan took it: the reconnect's end drops it. No MTU test ran.
  EXPECT_FALSE(view().userTestReconnect());
  EXPECT_EQ(tester->runs, 0);
  EXPECT_TRUE(testNowRecords().empty());
}

TEST_F(TestNowTest, AUserTestTheRunCannotReconnectForRunsTheOrdinaryTest) {
  struct Case {
    const char* name;
    AutoLane lane;
    bool reconnectedBefore;
  };
  // Each case has one obstacle: the first fits the connected lane but has used its reconnect, the
  // second has not used it but belongs to another lane. Both fall back to the ordinary test, with
  // one MTU run and one record.
  const Case cases[] = {
      {"already reconnected once", AutoLane::tcpPrimary, true},
      {"another lane's test", AutoLane::restrictedRudp, false},
  };
  for (const auto& c : cases) {
    freshNow();
    connected({.mtu = 1400});
    PlanRun& run = offerUserTest(testNowRequest(c.lane));
    run.connectedLane = AutoLane::tcpPrimary;
    run.userTestReconnected = c.reconnectedBefore;
    testNow();
    EXPECT_FALSE(loggedStart("auto experiment: reconnecting on")) << c.name;
    EXPECT_FALSE(view().userTestReconnect()) << c.name;
    EXPECT_EQ(tester->runs, 1) << c.name;
    EXPECT_EQ(testNowRecords().size(), 1u) << c.name;
    EXPECT_EQ(mtuEngine->disconnects, 0) << c.name;
  }
}

TEST_F(TestNowTest, APendingUserTestRidesOnlyAFittingPlanWithin120Seconds) {
  const MillisTime asked = kTestNowAt;
  // Its own route digest differs from the pending test's, but it lists that digest as a twin,
  // which is enough for the test to ride.
  EvidenceContext twin = testNowContext("33333333333333333333333333333333");
  twin.twinRouteDigests = {testNowContext().routeDigest};
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::optional<EvidenceContext> context;
    AutoLane lane;
    bool rides;
  };
  // The accepted age starts at zero and ends before 120 s, so 119 s rides and 120 s does not. A
  // negative age, as after the clock was set back, is refused too. The lane plays no part here,
  // unlike in the decision to reconnect.
  const Case cases[] = {
      {"at 119 s", 119s, testNowContext(), AutoLane::tcpPrimary, true},
      {"at 120 s", 120s, testNowContext(), AutoLane::tcpPrimary, false},
      {"asked in the future", -1s, testNowContext(), AutoLane::tcpPrimary, false},
      {"the twin route's context", 10s, twin, AutoLane::tcpPrimary, true},
      {"another network", 10s, testNowContext("44444444444444444444444444444444"), AutoLane::tcpPrimary,
       false},
      {"no context", 10s, std::nullopt, AutoLane::tcpPrimary, false},
      {"a restricted lane's test", 10s, testNowContext(), AutoLane::restrictedRudp, true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because taking the request empties it even when it is refused.
    view().userTestReconnect() = UserTestReconnect{asked, testNowContext().key(), testNowRequest(c.lane)};
    const auto taken = view().takeUserTestReconnect(c.context, asked + c.age);
    EXPECT_EQ(taken.has_value(), c.rides) << c.name;
    // Taken and cleared whether it rides or not.
    EXPECT_FALSE(view().userTestReconnect()) << c.name;
  }
}

TEST_F(TestNowTest, ForgetLearnedClearsExactlyTheLearnedStores) {
  // What was learned.
  AutoLearning learning = AutoLearning::forAccount(AutoLearning{}, testNowContext().accountScope);
  deps.learning->save(learning.withIncumbent(testNowContext().key(), AutoIncumbentState{}));
  ASSERT_NE(deps.learning->load().incumbents.find(testNowContext().key()), nullptr);
  DiagnosticsEntry old;
  old.time = kTestNowAt - 1h;
  deps.diagnostics->upsert(old);
  deps.endpointMemory->memory().flags(fingerprint().id()).maxMtu = 1360;
  // Written through to the preferences, so that the later check for a missing endpointStats key
  // tests a removal and not a key that was never there.
  deps.endpointMemory->flush();
  prefs->set("sizeSeeds", std::string("{}"));
  prefs->set("proxyCandidates", std::string("[]"));
  // What must stay.
  deps.credentials->save(Credentials{"alice", "pw"});
  saveSettings({.autoTuning = false});
  prefs->set("autoLedger", std::string("{}"));
  prefs->set("autoCpuClass", std::string("upTo4"));
  deps.secrets->write(SecureAutoInstallSecretStore::kKey, "00112233445566778899aabbccddeeff");
  cacheAccount(1min);
  // A snapshot of every preference but autoLearning, which the reset rewrites instead of removing
  // and which is checked on its own below.
  const auto kept = [&] {
    std::vector<std::pair<std::string, std::optional<PrefsValue>>> out;
    for (const auto& key : prefs->keys())
      if (key != "autoLearning") out.emplace_back(key, prefs->get(key));
    return out;
  };
  // The counter is shared by the whole process and other tests may have raised it, so the check
  // compares it with this value and not with a fixed number.
  const std::uint64_t generation = AutoLearningStore::resetGeneration;

  connected({.mtu = 1400});
  auto& c = ctl();
  // Each of these marks is moved off its initial value first; otherwise the checks after the reset
  // would pass even if it cleared nothing.
  partsOf(c).mtuMemory.markReconnected();
  partsOf(c).mtuMemory.markMeasured();
  partsOf(c).mtuMemory.stamp("net", kTestNowAt, 1400);
  partsOf(c).mtuMemory.lowerOnce("net");
  partsOf(c).retries.setColdPick(true);
  partsOf(c).retries.rememberFullServer("buc-2");
  partsOf(c).routes.markRememberedTried();
  for (int n = 0; n < 4; ++n) partsOf(c).routes.countFailure(false);
  partsOf(c).routes.setNetwork("net");
  view().userTestReconnect() = UserTestReconnect{kTestNowAt, "key", testNowRequest()};
  partsOf(c).fingerprintCache.remember("eth0|proxy=0", kTestNowAt, fingerprint());
  // Taken last before the reset, so anything the session and the marks above wrote is already in
  // it.
  auto before = kept();
  // Only these four keys may vanish. As the rest is compared whole, a preference that the reset
  // drops, changes or adds by mistake fails the test as well.
  std::erase_if(before, [](const auto& entry) {
    return entry.first == "diagnostics" || entry.first == "endpointStats" || entry.first == "sizeSeeds" ||
           entry.first == "proxyCandidates";
  });

  run(c.forgetLearned());

  EXPECT_EQ(kept(), before);
  for (const char* key : {"diagnostics", "endpointStats", "sizeSeeds", "proxyCandidates"})
    EXPECT_FALSE(prefs->get(key)) << key;
  // The learning keeps its account and forgets what it learned; a write
  // begun before the reset is dropped.
  const AutoLearning after = deps.learning->load();
  EXPECT_EQ(after.user, testNowContext().accountScope);
  EXPECT_EQ(after.incumbents.find(testNowContext().key()), nullptr);
  EXPECT_GT(AutoLearningStore::resetGeneration, generation);
  EXPECT_TRUE(deps.diagnostics->state().empty());
  EXPECT_FALSE(deps.endpointMemory->memory().peekFlags(fingerprint().id()));
  EXPECT_TRUE(deps.credentials->load());
  EXPECT_EQ(deps.installSecret->read(), "00112233445566778899aabbccddeeff");
  // What this run of the app learned beside the stores.
  EXPECT_FALSE(partsOf(c).mtuMemory.reconnected());
  EXPECT_FALSE(partsOf(c).mtuMemory.measured());
  EXPECT_TRUE(partsOf(c).mtuMemory.empty());
  EXPECT_FALSE(partsOf(c).retries.coldPick());
  EXPECT_FALSE(partsOf(c).retries.capacityServerId());
  EXPECT_FALSE(partsOf(c).routes.rememberedTried());
  EXPECT_EQ(partsOf(c).routes.failures(), 0);
  EXPECT_FALSE(partsOf(c).routes.networkId());
  EXPECT_FALSE(view().userTestReconnect());
  EXPECT_TRUE(partsOf(c).fingerprintCache.cachedKeys().empty());
  EXPECT_TRUE(logged("learned state forgotten (history, routes, tuning, Automatic learning)"));
}

// Preferences whose removal of one key fails, as a full disk would.
class TestNowFailingPrefs : public MemoryPreferences {
 public:
  explicit TestNowFailingPrefs(std::string key) : _key(std::move(key)) {}
  void apply(const PrefsBatch& batch) override {
    // A change without a value is a removal. Ordinary writes of the key still pass, and the throw
    // comes before the base class applies the batch, so nothing of a failing batch takes effect.
    for (const auto& change : batch.changes())
      if (change.first == _key && !change.second)
        throw PrefsWriteError(std::make_error_code(std::errc::no_space_on_device), "full");
    MemoryPreferences::apply(batch);
  }

 private:
  std::string _key;
};

TEST_F(TestNowTest, AFailingStoreStopsForgettingWhereItFailed) {
  // Only the endpoint memory sits on the failing preferences; the other stores keep using prefs.
  // The checks below therefore read endpointStats from one and sizeSeeds from the other.
  auto failing = std::make_shared<TestNowFailingPrefs>("endpointStats");
  deps.endpointMemory =
      std::make_shared<EndpointMemoryStore>(failing, io.get_executor(), [] { return std::optional<int>{}; });
  deps.endpointMemory->memory().flags(fingerprint().id()).maxMtu = 1360;
  deps.endpointMemory->flush();
  deps.diagnostics->upsert(DiagnosticsEntry{});
  prefs->set("sizeSeeds", std::string("{}"));
  // Made again after the swap, so the controller works with the failing store and not with the one
  // it was first given.
  make();

  EXPECT_THROW(run(ctl().forgetLearned()), PrefsWriteError);
  // Cleared before the failure stays cleared; nothing after it ran.
  EXPECT_TRUE(deps.diagnostics->state().empty());
  EXPECT_TRUE(failing->get("endpointStats"));
  // This shows the order of the reset: the history goes first, then the endpoint memory, then the
  // size seeds. An error in the second step leaves the third untouched, and the closing log line
  // is not written.
  EXPECT_TRUE(prefs->get("sizeSeeds"));
  EXPECT_FALSE(logged("learned state forgotten (history, routes, tuning, Automatic learning)"));
}

TEST_F(TestNowTest, TuningDiffersOnlyInWhatShapesAConnect) {
  connected({.mtu = 1400});
  const AppSettings session = settings->load();
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> edit;
    bool differs;
  };
  // The comparison covers what shapes the tunnel, and the order of the manual ports is part of it:
  // the same ports reversed count as a difference. The server, the proxy, the kill switch and the
  // DNS choice do not.
  const Case cases[] = {
      {"nothing", [](AppSettings&) {}, false},
      {"automatic tuning", [](AppSettings& s) { s.autoTuning = !s.autoTuning; }, true},
      {"manual connections", [](AppSettings& s) { s.manualTuning.maxConnections = 3; }, true},
      {"manual MTU set", [](AppSettings& s) { s.manualMtuSet = !s.manualMtuSet; }, true},
      {"manual ports reordered",
       [](AppSettings& s) { std::reverse(s.manualPorts.begin(), s.manualPorts.end()); }, true},
      {"manual transports", [](AppSettings& s) { s.manualTransports.pop_back(); }, true},
      {"manual CDN", [](AppSettings& s) { s.manualWssCdn = !s.manualWssCdn; }, true},
      {"server choice", [](AppSettings& s) { s.server = ServerChoice::buc2; }, false},
      {"kill switch", [](AppSettings& s) { s.killSwitch = !s.killSwitch; }, false},
      {"proxy", [](AppSettings& s) { s.proxyHostPort = "proxy.example:3128"; }, false},
      {"public DNS", [](AppSettings& s) { s.publicDns = !s.publicDns; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so edits do not add up; it is handed over directly and never
    // saved.
    AppSettings edited = session;
    c.edit(edited);
    EXPECT_EQ(ctl().tuningDiffersFromSession(edited), c.differs) << c.name;
  }
  // Not connected: never.
  AppSettings changed = session;
  // The same edit counted as a difference in the table above, so the false below is due to the
  // connecting state alone.
  changed.autoTuning = !changed.autoTuning;
  feed(statusOf(VpnState::connecting, "buc-1"));
  EXPECT_FALSE(ctl().tuningDiffersFromSession(changed));
}

}  // namespace
}  // namespace qb::app::testing
