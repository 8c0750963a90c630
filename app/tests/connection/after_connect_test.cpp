// The after-connect sequence on a scripted engine and a scripted path, on
// the manual clock: the size wait, the negotiated-session line, the 30 s gap
// per network, the one trial reconnect, what stops or spoils a ladder run,
// the re-measure after an engine reconnect, and the `testing` flag.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/mtu_fixture.hpp"

namespace qb::app::testing {
namespace {

struct AfterCase {
  bool automatic = true;
  bool quick = false;  // the connect asked for a quick test
  bool ladder = true;  // run the ladder after connect
  bool trial = false;
  bool verifyDue = false;
  bool sizesAsked = false;
  int profileMtu = 1500;
  int top = 1500;  // the ladder's top
  bool mtuPlanned = true;
};

class AfterConnectTest : public MtuReprobeTest {
 public:
  AfterConnectTest() { start(); }

  // A fresh controller whose wall clock moves only when a test moves it.
  void start() {
    fresh();
    wall = std::make_shared<MillisTime>(kNow);
    deps.now = [w = wall] { return *w; };
    deps.tuning.clock = deps.now;
  }

  ConnectionController& controller() { return mtu ? *mtu : makeMtu(); }

  // A session of the case, reported connected with `status`; `planted`
  // sees it first.
  std::shared_ptr<Session> up(const AfterCase& a, const VpnStatus& status,
                              const std::function<void(Session&)>& planted = nullptr) {
    auto& c = controller();
    DiagnosticsEntry entry;
    entry.fingerprint = fingerprint();
    entry.automatic = a.automatic;
    entry.profile.mtu = a.profileMtu;
    SessionTuning t;
    t.mtuPlanned = a.mtuPlanned;
    t.mtu = a.top;
    t.measureMtu = a.ladder;
    t.mtuTrial = a.trial;
    t.mtuVerify = a.verifyDue;
    auto s = plantSession(c, t, entry);
    s->measure = a.quick;
    s->sizesAsked = a.sizesAsked;
    if (planted) planted(*s);
    partsOf(c).pipeline.onEngineStatus(status);
    // The sequence starts in the loop's next step.
    qb::testing::settle(io);
    return s;
  }
  std::shared_ptr<Session> up(const AfterCase& a = {}) { return up(a, statusFor({})); }

  // Ends the current session as the engine would.
  void down() {
    partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::disconnected));
    qb::testing::settle(io);
  }

  // Moves both clocks in steps of at most 100 ms, so that chained waits
  // fire on time.
  void later(std::chrono::milliseconds by) {
    while (by.count() > 0) {
      const auto step = std::min<std::chrono::milliseconds>(by, 100ms);
      *wall += step;
      qb::testing::advance(io, step);
      by -= step;
    }
  }
  // The network's count of measurements in a row without a value is `runs`,
  // the last at `at`.
  void noAnswerRuns(const std::string& net, MillisTime at, int runs) {
    partsOf(*mtu).mtuMemory.countRun(net, at, true);
    for (int n = 0; n < runs; ++n) partsOf(*mtu).mtuMemory.countRun(net, at, false);
  }

  std::shared_ptr<MillisTime> wall;
  std::shared_ptr<rt::LoopClock::duration> spent;
};

TEST_F(AfterConnectTest, SizeWaitEndsAtTheFirstBlockOrAfterTenWaits) {
  struct Case {
    const char* name;
    bool sizesAsked;
    std::optional<std::chrono::milliseconds> sizesAt;  // a negotiated block arrives
    std::chrono::milliseconds ladderBy;                // the ladder has run by then
    bool ladderRuns;
  };
  const Case cases[] = {
      {"no sizes asked: only the measure delay", false, std::nullopt, 1000ms, true},
      {"asked, never answered: ten waits", true, std::nullopt, 6000ms, true},
      {"asked, negotiated at 1.2 s: no ladder", true, 1200ms, 10000ms, false},
  };
  for (const auto& c : cases) {
    start();
    auto s = up({.sizesAsked = c.sizesAsked});
    if (c.sizesAt) {
      later(*c.sizesAt);
      VpnStatus negotiated = statusFor({});
      negotiated.sizes = negotiatedSizes();
      partsOf(*mtu).pipeline.onEngineStatus(negotiated);
    }
    // Nothing yet 1 ms before the ladder may begin.
    const auto before = c.ladderBy - 1ms - c.sizesAt.value_or(0ms);
    later(before);
    EXPECT_EQ(tester->runs, 0) << c.name;
    later(1ms);
    later(1ms);
    EXPECT_EQ(tester->runs, c.ladderRuns ? 1 : 0) << c.name;
    EXPECT_EQ(linesStartingWith("mtu: negotiated sizes, the MTU ladder does not run").size(),
              c.ladderRuns ? 0u : 1u)
        << c.name;
    later(30s);
    EXPECT_FALSE(mtu->state().testing) << c.name;
    EXPECT_EQ(partsOf(*mtu).measures.legacyTests(), 0) << c.name;
  }
}

TEST_F(AfterConnectTest, GapRuleSkipsOrRunsTheSecondConnect) {
  struct Case {
    const char* name;
    std::chrono::seconds after;  // the second connect after the first
    AfterCase second;
    int noAnswerRuns;  // the network's runs without a value, an hour ago
    bool runs;
    const char* line;
  };
  const Case cases[] = {
      {"same top within 30 s",
       10s,
       {.profileMtu = 1400},
       0,
       false,
       "mtu: the connect's measurement skipped, a measurement started on this network 9 s ago (at most one "
       "in 30 "
       "s)"},
      {"higher top within 30 s",
       10s,
       {.profileMtu = 1500},
       0,
       true,
       "mtu: the connect's measurement runs inside the gap: the previous measurement ran at 1400, this "
       "session at "
       "1500"},
      {"30 s after the first measurement", 31s, {.profileMtu = 1400}, 0, true, nullptr},
      {"a trial ignores the gap", 10s, {.trial = true, .profileMtu = 1400}, 2, true, nullptr},
      {"a due verification ignores the gap", 10s, {.verifyDue = true, .profileMtu = 1400}, 0, true, nullptr},
      {"not after 3 runs without a value today",
       10s,
       {.verifyDue = true, .profileMtu = 1400},
       3,
       false,
       "mtu: the connect's measurement skipped, a measurement started on this network 9 s ago (at most one "
       "in 30 "
       "s)"},
  };
  for (const auto& c : cases) {
    start();
    tester->path = 1500;
    up({.profileMtu = 1400});
    later(2s);
    ASSERT_EQ(tester->runs, 1) << c.name;
    down();
    later(c.after - 2s);
    if (c.noAnswerRuns) noAnswerRuns(fingerprint().id(), *wall - 1h, c.noAnswerRuns);
    up(c.second);
    later(2s);
    EXPECT_EQ(tester->runs, c.runs ? 2 : 1) << c.name;
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
  }
}

TEST_F(AfterConnectTest, NoAnswerRecordOldOrFromTheFutureLetsAForcedRunThrough) {
  const std::chrono::hours ages[] = {std::chrono::hours(24), std::chrono::hours(-48)};
  for (const auto age : ages) {
    start();
    tester->path = 1500;
    up({.profileMtu = 1400});
    later(2s);
    down();
    noAnswerRuns(fingerprint().id(), *wall - age, 5);
    up({.verifyDue = true, .profileMtu = 1400});
    later(2s);
    EXPECT_EQ(tester->runs, 2) << age.count();
  }
  // A stamp from the future is no gap either.
  start();
  partsOf(controller()).mtuMemory.stamp(fingerprint().id(), *wall + std::chrono::hours(24 * 365), 1500);
  up();
  later(2s);
  EXPECT_EQ(tester->runs, 1);
}

TEST_F(AfterConnectTest, NoValueRunsAreCountedAndAValueClearsThem) {
  tester->raw = MtuProbeResult{std::nullopt, false, 4, std::nullopt, false};  // no answer at all
  up({.automatic = false, .profileMtu = 1400, .top = 1400});
  later(2s);
  ASSERT_TRUE(partsOf(*mtu).mtuMemory.runsOf(fingerprint().id()));
  EXPECT_EQ(partsOf(*mtu).mtuMemory.runsOf(fingerprint().id())->runs, 1);
  down();
  later(40s);
  tester->raw.reset();
  tester->path = 1500;
  auto s = up({.automatic = false, .profileMtu = 1400, .top = 1400});
  later(2s);
  EXPECT_FALSE(partsOf(*mtu).mtuMemory.runsOf(fingerprint().id()));
  EXPECT_TRUE(s->entry.mtuTested);
  EXPECT_EQ(s->entry.mtu, 1400);
  EXPECT_TRUE(s->entry.mtuBound);
}

TEST_F(AfterConnectTest, FailedTrialReconnectsOncePerNetwork) {
  saveSettings({.autoTuning = true});
  tester->path = 1400;  // the trial 1420 does not pass
  auto first = up({.trial = true, .profileMtu = 1420});
  later(2s);
  EXPECT_TRUE(first->trialReconnect);
  EXPECT_TRUE(
      logged("mtu: the trial 1420 failed (measured 1400); reconnecting once with the verified value"));
  later(30s);
  EXPECT_EQ(mtuEngine->disconnects, 1);
  EXPECT_EQ(mtuEngine->connects, 1);
  EXPECT_TRUE(partsOf(*mtu).mtuMemory.lowered(fingerprint().id()));
  // The same failure again on this network: no second trial reconnect.
  down();
  auto second = up({.trial = true, .profileMtu = 1420});
  later(2s);
  EXPECT_FALSE(second->trialReconnect);
  later(30s);
  EXPECT_EQ(mtuEngine->disconnects, 1);
  EXPECT_EQ(linesStartingWith("mtu: the trial 1420 failed").size(), 1u);
}

TEST_F(AfterConnectTest, LadderStoppedOrSpoiledKeepsNothingAndNeverReconnects) {
  struct Case {
    const char* name;
    // Runs inside the first measurement.
    std::function<void(AfterConnectTest&)> during;
    int runs;  // the emergency range runs only while the run is alive
    bool kept;
    const char* line;
    int reconnects;  // an emergency value without a live engine reconnects
  };
  const Case cases[] = {
      {"alive", nullptr, 2, true, nullptr, 1},
      {"engine reconnected",
       [](AfterConnectTest& t) {
         partsOf(*t.mtu).pipeline.onEngineStatus(statusOf(VpnState::reconnecting, "buc-1"));
         partsOf(*t.mtu).pipeline.onEngineStatus(t.statusFor({}));
       },
       1, false, "mtu: the engine reconnected during the measurement; the result is not kept", 0},
      {"over the 10 s budget", [](AfterConnectTest& t) { *t.spent = 11s; }, 1, true, nullptr, 0},
  };
  for (const auto& c : cases) {
    start();
    saveSettings({.autoTuning = true});
    spent = std::make_shared<rt::LoopClock::duration>(0s);
    deps.tuning.mtuBudgetWatch = [sp = spent] { return [sp] { return *sp; }; };
    tester->path = 1000;
    tester->during = [this, &c] {
      if (c.during && tester->runs == 1) c.during(*this);
    };
    auto s = up();
    later(2s);
    EXPECT_EQ(tester->runs, c.runs) << c.name;
    EXPECT_EQ(s->entry.mtuTested, c.kept) << c.name;
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
    later(30s);
    EXPECT_EQ(mtuEngine->disconnects, c.reconnects) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
  }
}

TEST_F(AfterConnectTest, EngineReconnectMeasuresAgainUnderTheGap) {
  struct Case {
    const char* name;
    AfterCase session;
    std::chrono::seconds reconnectAfter;
    int runs;  // after the reconnect
  };
  const Case cases[] = {
      {"automatic, 40 s later", {}, 40s, 2},
      {"automatic, inside the gap", {}, 10s, 1},
      {"manual", {.automatic = false}, 40s, 1},
  };
  for (const auto& c : cases) {
    start();
    tester->path = 1500;
    auto s = up(c.session);
    later(2s);
    ASSERT_EQ(tester->runs, 1) << c.name;
    later(c.reconnectAfter - 2s);
    partsOf(*mtu).pipeline.onEngineStatus(statusOf(VpnState::reconnecting, "buc-1"));
    partsOf(*mtu).pipeline.onEngineStatus(statusFor({}));
    later(2s);
    EXPECT_EQ(tester->runs, c.runs) << c.name;
    EXPECT_EQ(logged("mtu: measuring again after the engine reconnected"), c.runs == 2) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
  }
}

TEST_F(AfterConnectTest, TestingHoldsExactlyWhileAMeasurementRunsAlsoWhenItThrows) {
  struct Case {
    const char* name;
    bool throws;
  };
  const Case cases[] = {{"completes", false}, {"throws", true}};
  for (const auto& c : cases) {
    start();
    std::vector<bool> seen;
    tester->during = [this, &seen, &c] {
      seen.push_back(mtu->state().testing);
      if (c.throws) throw std::runtime_error("probe failed");
    };
    auto s = up();
    EXPECT_TRUE(mtu->state().testing) << c.name;  // from the measure delay on
    later(1s);
    later(1s);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_TRUE(seen.front()) << c.name;
    EXPECT_FALSE(mtu->state().testing) << c.name;
    EXPECT_EQ(partsOf(*mtu).measures.legacyTests(), 0) << c.name;
    EXPECT_EQ(s->entry.mtuTested, !c.throws) << c.name;
  }
}

TEST_F(AfterConnectTest, QuickTestRunsLastWithTheSetupOutcome) {
  tester->path = 1500;
  auto s = up({.quick = true});
  later(2s);
  EXPECT_EQ(tester->runs, 1);
  EXPECT_EQ(*quickTests, 1);
  EXPECT_FALSE(s->entry.duringSetup);  // no setup to wait for: complete
  EXPECT_EQ(s->entry.downMbps, 48.5);
  // A covered quick test is left out with its reason; the ladder still runs.
  start();
  up({.quick = true}, statusFor({}), [this](Session& covered) { experimentPending(covered); });
  later(2s);
  EXPECT_TRUE(logged("quick test: not run, the auto experiment measures this connection"));
  EXPECT_EQ(tester->runs, 1);
  EXPECT_EQ(*quickTests, 0);
  // Neither a quick test nor a ladder: nothing runs.
  start();
  up({.ladder = false});
  later(5s);
  EXPECT_EQ(tester->runs, 0);
  EXPECT_EQ(*quickTests, 0);
}

TEST_F(AfterConnectTest, BadStatusInputIsUnknownAndNeverReconnects) {
  // A sizes block in a state nothing knows, an applied MTU far outside
  // 500..1500: read as no block and no MTU.
  const VpnStatus status = VpnStatus::fromMap(boost::json::parse(R"({"state":"connected","serverId":"buc-1",
      "bytesIn":5000,"bytesOut":3000,"mtuApplied":9000,"sizes":{"v":1,"state":"renegotiating"}})")
                                                  .as_object());
  ASSERT_EQ(status.state, VpnState::connected);
  EXPECT_FALSE(status.sizes);
  EXPECT_FALSE(status.mtuApplied);
  saveSettings({.autoTuning = true});
  tester->path = 1500;
  up({.sizesAsked = true}, status);
  later(5500ms);
  EXPECT_EQ(tester->runs, 0);  // still waiting for a block
  later(1s);
  EXPECT_EQ(tester->runs, 1);
  EXPECT_EQ(tester->bounds.front().second, 1500);
  later(30s);
  EXPECT_EQ(mtuEngine->disconnects, 0);
  EXPECT_FALSE(logged("mtu: negotiated sizes, the MTU ladder does not run"));
}

TEST_F(AfterConnectTest, PlanRulesHoldVerifyAndChooseTheMtu) {
  auto& c = controller();
  const auto decisionWith = [](std::vector<AutoReason> reasons, bool experiment) {
    AutoDecision d;
    d.reasons = std::move(reasons);
    if (experiment) d.experiment = AutoExperimentRequest{};
    return std::optional<AutoDecision>(d);
  };
  struct HoldCase {
    std::optional<AutoDecision> decision;
    bool holds;
  };
  const HoldCase holds[] = {
      {std::nullopt, false},
      {decisionWith({AutoReason::promoted}, false), false},
      {decisionWith({}, true), true},
      {decisionWith({AutoReason::promoted, AutoReason::roundInProgress}, false), true},
      {decisionWith({AutoReason::promotionCheck}, false), true},
      {decisionWith({AutoReason::countRecheck}, false), true},
      {decisionWith({AutoReason::countRecheckDue}, false), false},
  };
  for (const auto& h : holds) EXPECT_EQ(MtuWork::planHoldsMtu(h.decision), h.holds);

  // Nothing known: the default 1400, verified only below 1280.
  const MillisTime now = *wall;
  EXPECT_EQ(partsOf(c).mtu.planMtu(fingerprint(), {}, now, true), std::make_pair(1400, false));
  EXPECT_FALSE(partsOf(c).mtu.planMtuVerify(fingerprint(), 1400, now, 1400));
  EXPECT_TRUE(partsOf(c).mtu.planMtuVerify(fingerprint(), 1200, now, 1400));
  // A verified 1450 with a trial planned above it.
  NetworkFlags& f = flags();
  f.maxMtu = 1450;
  f.maxMtuVerifiedAt = now - std::chrono::hours(1);
  f.nextTrial = 1492;
  EXPECT_EQ(partsOf(c).mtu.planMtu(fingerprint(), {}, now, true), std::make_pair(1492, true));
  EXPECT_EQ(partsOf(c).mtu.planMtu(fingerprint(), {}, now, false), std::make_pair(1450, false));
  // A network that only an emergency value reached, without a verified one.
  f = NetworkFlags{};
  f.mtuEmergency = true;
  EXPECT_TRUE(partsOf(c).mtu.planMtuVerify(fingerprint(), 1400, now, 1400));
  // Marked MTU-hostile: low stages need no verification.
  f = NetworkFlags{};
  f.mtuHostile = true;
  EXPECT_FALSE(partsOf(c).mtu.planMtuVerify(fingerprint(), 1200, now, 1400));
}

}  // namespace
}  // namespace qb::app::testing
