#include "app/connection/session_notes.hpp"

#include <chrono>

#include "app/tests/connection/notes_fixture.hpp"
#include "app/tests/connection/status_samples.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

VpnStatus at(VpnStatus s, MillisTime t) {
  s.sampledAt = t;
  return s;
}

class SessionNotes : public NotesTest {};

TEST_F(SessionNotes, UdpWatchCountsGapsOfOneToFiveSecondsAndSavesAtSixty) {
  struct Case {
    std::vector<std::int64_t> gapsMs;
    std::int64_t watched;
  };
  const Case cases[] = {
      {{500, 7000}, 0}, {{3000}, 3}, {{1000, 5000}, 6}, {{5999}, 5}, {{6000, 999}, 0}, {{-2000}, 0},
  };
  for (const auto& c : cases) {
    makeNotes();
    auto s = launch();
    MillisTime t = storeWallNow();
    feedNotes(at(connectedNow(1, false), t));
    for (const auto gap : c.gapsMs) {
      t += std::chrono::milliseconds(gap);
      feedNotes(at(connectedNow(1, false), t));
    }
    EXPECT_EQ(s->entry.udpWatchedS, c.watched) << ::testing::PrintToString(c.gapsMs);
    EXPECT_FALSE(s->entry.udpActiveSeen);
  }
}

TEST_F(SessionNotes, UdpWatchSavesOnceAtSixtySecondsAndWhenFirstSeen) {
  makeNotes();
  auto s = launch();
  MillisTime t = storeWallNow();
  feedNotes(at(connectedNow(1, false), t));
  const auto savedWatch = [&] { return deps.diagnostics->state().at(0).udpWatchedS; };
  for (int i = 0; i < 19; ++i) {
    t += 3s;
    feedNotes(at(connectedNow(1, false), t));
  }
  EXPECT_EQ(s->entry.udpWatchedS, 57);
  EXPECT_EQ(savedWatch(), 0);  // only the first connect saved so far
  t += 3s;
  feedNotes(at(connectedNow(1, false), t));
  EXPECT_EQ(savedWatch(), 60);
  t += 3s;
  feedNotes(at(connectedNow(1, false), t));
  EXPECT_EQ(savedWatch(), 60);  // past 60 s, no more saves for the count
  // Seen once: saved, and never false again within the session.
  t += 3s;
  feedNotes(at(connectedNow(1, true), t));
  EXPECT_TRUE(deps.diagnostics->state().at(0).udpActiveSeen);
  t += 3s;
  feedNotes(at(connectedNow(1, false), t));
  EXPECT_TRUE(s->entry.udpActiveSeen);
  // An ignored UDP acceleration is not watched.
  VpnStatus ignored = at(connectedNow(1, true), t + 3s);
  ignored.udpAccelIgnored = true;
  const auto watched = s->entry.udpWatchedS;
  feedNotes(ignored);
  EXPECT_EQ(s->entry.udpWatchedS, watched);
}

TEST_F(SessionNotes, KeepsTwelveDistinctCpuSamplesAndTheQuietOfNewOnes) {
  auto& n = makeNotes();
  launch();
  MillisTime t = storeWallNow();
  VpnStatus s = at(connectedNow(), t);
  s.cpu = machineSample(3000, 0.2, 0.1);
  feedNotes(s);
  ASSERT_EQ(partsOf(n).notes.cpuSamples().size(), 1u);
  EXPECT_EQ(partsOf(n).notes.cpuSampleQuiet(), std::nullopt);  // one traffic point: no answer yet
  // The same sample again, 7 s later on a quiet tunnel: no growth, no new quiet.
  s.sampledAt = t + 7s;
  feedNotes(s);
  EXPECT_EQ(partsOf(n).notes.cpuSamples().size(), 1u);
  EXPECT_EQ(partsOf(n).notes.cpuSampleQuiet(), std::nullopt);
  for (int i = 2; i <= 14; ++i) {
    s.cpu = machineSample(3000 * i, 0.2, 0.1);
    s.sampledAt = t + std::chrono::seconds(7 + i);
    feedNotes(s);
  }
  ASSERT_EQ(partsOf(n).notes.cpuSamples().size(), 12u);
  EXPECT_EQ(partsOf(n).notes.cpuSamples().front().sampledAtMonoMs, 3000 * 3);
  EXPECT_EQ(partsOf(n).notes.cpuSampleQuiet(), true);
  // The machine's class is remembered for the learning.
  EXPECT_EQ(deps.learning->lastCpuClass(), "upTo8");
}

TEST(CpuTunnelTrafficRule, QuietOverHalfTheWindowAtMostOneMegabit) {
  CpuTunnelTraffic t;
  EXPECT_EQ(t.observe(0, true, 0), std::nullopt);
  EXPECT_EQ(t.observe(5999, true, 100), std::nullopt);  // under 6 s
  EXPECT_EQ(t.observe(6000, true, 600'000), true);      // 800,000 bit/s
  EXPECT_EQ(t.observe(7000, true, 1'000'000), false);   // 1.33 Mbit/s
  EXPECT_EQ(t.observe(std::nullopt, true, 0), std::nullopt);
  // Bytes going backwards restart the window.
  EXPECT_EQ(t.observe(8000, true, 10), std::nullopt);
  EXPECT_EQ(t.size(), 1u);
  // Not connected: cleared.
  EXPECT_EQ(t.observe(9000, false, 20), std::nullopt);
  EXPECT_EQ(t.size(), 0u);
  // A stream of one time stamp stays bounded.
  for (int i = 0; i < 5000; ++i) t.add(10'000, i);
  EXPECT_LE(t.size(), CpuTunnelTraffic::kMaxPairs);
}

TEST_F(SessionNotes, WarmUpLastsFifteenSecondsAndRestartsOnEveryReconnect) {
  auto& n = makeNotes();
  partsOf(n).launch.keepCapabilities(CapabilitySet{"maxConnections"});  // the setup waits for 8 connections
  launch();
  MillisTime t = storeWallNow();
  feedNotes(at(connectedNow(), t));
  EXPECT_TRUE(n.state().trafficWarmingUp);
  feedNotes(at(connectedNow(), t + 14999ms));
  EXPECT_TRUE(n.state().trafficWarmingUp);
  feedNotes(at(connectedNow(), t + 15s));
  EXPECT_FALSE(n.state().trafficWarmingUp);
  // A reconnect keeps the last answer, then warms up again.
  feedNotes(statusOf(VpnState::reconnecting));
  EXPECT_FALSE(n.state().trafficWarmingUp);
  t += 30s;
  feedNotes(at(connectedNow(), t));
  EXPECT_TRUE(n.state().trafficWarmingUp);
  // With the setup ended, 5 s are enough.
  view().session()->setupEnded = true;
  feedNotes(at(connectedNow(), t + 4999ms));
  EXPECT_TRUE(n.state().trafficWarmingUp);
  feedNotes(at(connectedNow(), t + 5s));
  EXPECT_FALSE(n.state().trafficWarmingUp);
  feedNotes(at(connectedNow(), t + 1s));  // once over, over
  EXPECT_FALSE(n.state().trafficWarmingUp);
}

TEST_F(SessionNotes, SizesAreRecordedOnceAndSeededForTheNextConnect) {
  makeNotes();
  DiagnosticsEntry entry;
  entry.fingerprint.publicPrefix = "198.51.100.0/24";
  auto s = launch(entry);
  s->sizesAsked = true;
  VpnStatus status = connectedNow();
  status.sizes = negotiatedSizes(true);
  status.mtuApplied = 1400;
  feedNotes(status);
  feedNotes(connectedNow());  // a status without sizes keeps them
  status.sampledAt = storeWallNow() + 2s;
  feedNotes(status);
  ASSERT_TRUE(s->entry.sizes);
  EXPECT_EQ(s->entry.sizes->state, SizesState::negotiated);
  EXPECT_EQ(s->entry.sizes->tun, 1400);
  EXPECT_EQ(countLines("sizes: negotiated (auto, TUN 1400, E_up 1380)"), 1u);
  EXPECT_EQ(countLines("sizes: the TUN 1400 is above E_up 1380"), 1u);
  // The seed is there for the next connect from this network to this server.
  const auto seeds = deps.sizeSeeds->cache().seedsFor(s->entry.fingerprint.id(), "buc-1", storeWallNow());
  EXPECT_FALSE(seeds.empty());
  // Not asked: nothing recorded.
  auto other = launch();
  feedNotes(statusOf(VpnState::reconnecting));
  feedNotes(status);
  EXPECT_FALSE(other->entry.sizes && other->entry.sizes->state);
}

TEST_F(SessionNotes, AccelerationPressureIsNotedOncePerPlanRun) {
  namespace efx = qb::evidence_fixtures;
  deps.tuning.autoUdpAccelCandidate = true;
  deps.learning->save(AutoLearning::forAccount(AutoLearning{}, efx::kScope));
  makeNotes();
  launch();
  const auto runWith = [](std::string intentSession) {
    PlanRun run;
    run.context = efx::context();
    run.intentSessionId = std::move(intentSession);
    run.connectedLane = AutoLane::restrictedDns;
    run.accountScope = std::string(efx::kScope);
    run.learningEpoch = AutoLearningStore::resetGeneration;
    return run;
  };
  // The pressures noted, as the run's learning holds them under the lane's key.
  const std::string key = accelTallyKey(efx::context(), AutoLane::restrictedDns);
  const auto noted = [&] {
    const AutoLearning learning = deps.learning->load();
    const AutoUdpStability* stability = learning.udpStability.find(key);
    return stability ? stability->outcomes().size() : 0u;
  };
  view().planRun() = runWith("ev-1");
  VpnStatus s = connectedNow();
  s.effective = EffectiveTunnelProfile{};
  s.effective->udpActive = true;
  for (int i = 1; i <= 6; ++i) {
    s.cpu = machineSample(3000 * i, 0.9, 6.0);
    feedNotes(s);
  }
  EXPECT_EQ(noted(), 1u);
  // Once per run: the learning keeps one outcome per session, so the run's
  // session changes here and a second note would show as a second outcome.
  view().planRun()->intentSessionId = std::string("ev-1-later");
  s.cpu = machineSample(3000 * 6 + 1500, 0.9, 6.0);
  feedNotes(s);
  EXPECT_EQ(noted(), 1u) << "noted twice in one run";
  // A new run may note it again; without UDP active it is not noted.
  view().planRun() = runWith("ev-2");
  s.cpu = machineSample(3000 * 7, 0.9, 6.0);
  s.effective->udpActive = false;
  feedNotes(s);
  EXPECT_EQ(noted(), 1u);
  s.effective->udpActive = true;
  s.cpu = machineSample(3000 * 8, 0.9, 6.0);
  feedNotes(s);
  EXPECT_EQ(noted(), 2u);
}

// The pressure goes into the UDP stability of the run's account, under the
// run's lane key: once per run, never into another account's learning, and
// not at all once the learning was reset after the plan began.
TEST_F(SessionNotes, AccelerationPressureIsWrittenToTheRunsOwnLearning) {
  namespace efx = qb::evidence_fixtures;
  const std::string other(32, 'f');
  struct Case {
    const char* name;
    std::string storedFor;
    bool resetSince;
    bool written;
  } cases[] = {
      {"the run's account", efx::kScope, false, true},
      {"another account's learning", other, false, false},
      {"reset after the plan began", efx::kScope, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps.tuning.autoUdpAccelCandidate = true;
    deps.learning->save(AutoLearning::forAccount(AutoLearning{}, c.storedFor));
    auto& n = makeNotes();
    launch();
    PlanRun run;
    run.context = efx::context();
    run.intentSessionId = "ev-1";
    run.connectedLane = AutoLane::restrictedDns;
    run.accountScope = std::string(efx::kScope);
    run.learningEpoch = AutoLearningStore::resetGeneration;
    view().planRun() = run;
    if (c.resetSince) {
      deps.learning->reset();
      deps.learning->save(AutoLearning::forAccount(AutoLearning{}, c.storedFor));
    }
    VpnStatus s = connectedNow();
    s.effective = EffectiveTunnelProfile{};
    s.effective->udpActive = true;
    for (int i = 1; i <= 8; ++i) {
      s.cpu = machineSample(3000 * i, 0.9, 6.0);
      feedNotes(s);
    }
    const std::string key = accelTallyKey(efx::context(), AutoLane::restrictedDns);
    const AutoLearning stored = deps.learning->load();
    EXPECT_EQ(stored.user, c.storedFor);
    const AutoUdpStability* stability = stored.udpStability.find(key);
    ASSERT_EQ(stability != nullptr, c.written);
    if (!c.written) continue;
    ASSERT_EQ(stability->outcomes().size(), 1u);
    EXPECT_EQ(stability->outcomes()[0].second.outcome, AutoUdpOutcome::cpuPressure);
    EXPECT_EQ(stability->outcomes()[0].second.atMs, n.deps().now().time_since_epoch().count());
  }
}

// Each CPU sample says whether the helper reports the machine's load; a
// change reaches the run's UDP note, which is published while the session
// is not down. On the UDP acceleration's turn, without the load the CPU may
// not step up, and the note says so.
TEST_F(SessionNotes, CpuSamplesRefreshTheUdpNotesMachineLoad) {
  auto& n = makeNotes();
  launch();
  PlanRun run;
  run.id = "plan-1";
  AutoUdpNoteInput note;
  note.udpAccelCandidate = true;
  note.engineUdpAccel = true;
  note.testsEnabled = true;
  note.testThisConnect = true;
  note.testPoint = true;
  AutoDecision decision;
  decision.udpAccelTurn = true;
  decision.experiment = AutoExperimentRequest{};
  note.decision = decision;
  run.udpNote = note;
  view().planRun() = run;
  const std::shared_ptr<PlanRun> held = view().planRun().shared();
  const auto input = [&] { return held->udpNote->machineLoadKnown; };
  const auto published = [&] { return linesStarting("auto plan plan-1: UDP acceleration: "); };
  CpuSampleV1 withoutLoad = machineSample(6000, 0.2, 0.1);
  withoutLoad.systemBusyFraction.reset();

  VpnStatus s = connectedNow();
  s.cpu = machineSample(3000, 0.2, 0.1);
  feedNotes(s);
  EXPECT_EQ(input(), true);
  ASSERT_EQ(published().size(), 1u);
  ASSERT_TRUE(n.state().autoUdp);
  const AutoUdpNote withLoadNote = n.state().autoUdp->first;
  // The same answer again changes nothing.
  s.cpu = machineSample(4000, 0.3, 0.1);
  feedNotes(s);
  EXPECT_EQ(published().size(), 1u);
  s.cpu = withoutLoad;
  feedNotes(s);
  EXPECT_EQ(input(), false);
  ASSERT_EQ(published().size(), 2u);
  EXPECT_EQ(n.state().autoUdp->first, AutoUdpNote::machineLoadUnknown);
  EXPECT_NE(withLoadNote, AutoUdpNote::machineLoadUnknown);
  // A session that went down takes the input, but nothing is published.
  VpnStatus down = statusOf(VpnState::disconnected);
  down.cpu = machineSample(9000, 0.2, 0.1);
  feedNotes(down);
  EXPECT_EQ(input(), true);
  EXPECT_EQ(published().size(), 2u);
}

TEST(AccelTallyKey, OtherLanesCountAsThePrimaryTcpLane) {
  const auto c = qb::evidence_fixtures::context();
  EXPECT_EQ(accelTallyKey(c, std::nullopt), autoLaneContextKey(c, AutoLane::tcpPrimary));
  EXPECT_EQ(accelTallyKey(c, AutoLane::cdnWss), autoLaneContextKey(c, AutoLane::tcpPrimary));
  EXPECT_EQ(accelTallyKey(c, AutoLane::tcpOtherPorts), autoLaneContextKey(c, AutoLane::tcpPrimary));
  EXPECT_EQ(accelTallyKey(c, AutoLane::restrictedIcmp), autoLaneContextKey(c, AutoLane::restrictedIcmp));
}

}  // namespace
}  // namespace qb::app::testing
