// The tuning decision of a launch: its one log line and record, the request
// without tuning when the engine names no knob, the quick-test rule, the
// manual mode's measurement gate, the record time, the power checks and the
// session's MTU ceiling.

#include <gtest/gtest.h>

#include "app/tests/connection/tuning_fixture.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// Tests the choice of a launch's tuning and what is kept of it. The launch tests go through the
// fixture's plan(), which builds a controller if there is none, starts the MTU seed, runs one
// decision and returns the tuning together with the session and its record. The log, the stored
// diagnostics and the controller last until prepare() replaces them, so a second plan() in a test
// sees the history left by the first. Settings and scripted answers therefore have to be in place
// before plan() runs. The remaining tests ask single rules directly, without a launch.
const CapabilitySet kKnobs{"maxConnections", "halfConnection", "udpAcceleration", "mtu", "endpoints"};

class TuningDecisionTest : public TuningTest {};

TEST_F(TuningDecisionTest, AnAutomaticLaunchLogsOneLineAndStartsItsRecord) {
  RouteSet skip{FailedRoute{80}, FailedRoute{8080}};
  const PlannedLaunch planned = plan(directPick(), kKnobs, std::nullopt, skip);
  const auto lines = linesStartingWith("connect plan: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("connect plan: buc-1 ip port 443, noHistory ")) << lines[0];
  EXPECT_NE(lines[0].find(", MTU "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(", probe ConnectionProbeResult("), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", failed ports {80, 8080}")) << lines[0];

  ASSERT_TRUE(planned.session);
  const DiagnosticsEntry& e = planned.session->entry;
  EXPECT_EQ(e.time, kNow);
  EXPECT_TRUE(e.automatic);
  EXPECT_TRUE(e.referenceProfile);
  EXPECT_EQ(e.schema, 2);
  EXPECT_EQ(e.serverId, "buc-1");
  EXPECT_EQ(e.port, 443);
  EXPECT_EQ(e.lane, "direct");
  EXPECT_EQ(e.endpointKind, EndpointKind::directIp);
  EXPECT_TRUE(e.probe.has_value()) << "a fresh probe is kept";
  EXPECT_EQ(e.fingerprint, fingerprint());
  EXPECT_FALSE(e.failed);
  EXPECT_EQ(e.reconnects, 0);
  ASSERT_TRUE(planned.tuning);
  EXPECT_EQ(*planned.tuning, e.profile);
  EXPECT_EQ(planned.session->portsLeft, 1);
  EXPECT_EQ(planned.session->failedPorts, skip);
  EXPECT_TRUE(planned.session->measureMtu);
  // The counter belongs to the scripted connection probe, so this says that the decision probed
  // once, and the same count after the second plan() says that no new probe was made.
  EXPECT_EQ(*probes, 1);

  // The next connect on this network reuses the stored probe: not fresh, not
  // recorded again.
  deps.diagnostics->upsert(e);
  // plan() keeps the controller of the first launch. What changed since is the stored record,
  // which now holds a probe for this network's fingerprint.
  const PlannedLaunch again = plan(directPick(), kKnobs);
  EXPECT_EQ(*probes, 1);
  EXPECT_FALSE(again.session->entry.probe.has_value());
  // The wall clock stands still at kNow and the stored record already has that time, so the next
  // free millisecond is taken.
  EXPECT_EQ(again.session->entry.time, kNow + 1ms) << "the record time moved past the stored one";
}

TEST_F(TuningDecisionTest, AnEngineWithoutAnyKnobGetsNoTuningButTheRecordKeepsTheProfile) {
  // "endpoints" alone counts as no knob, so the launch carries no tuning at all, not a profile of
  // default values.
  const PlannedLaunch planned = plan(directPick(), CapabilitySet{"endpoints"});
  EXPECT_FALSE(planned.tuning.has_value());
  const auto lines = linesStartingWith("connect plan: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" " + planned.session->entry.profile.summary()), std::string::npos) << lines[0];
}

TEST_F(TuningDecisionTest, OnlyTheBestMeasuredProfileSkipsTheQuickTest) {
  struct Case {
    TuningReason reason;
    bool degraded, unmeasured, power, wanted;
  };
  // Power saving overrules the other flags: a degraded best profile asks for the test (row 2), but
  // not while saving power (row 4). Without power saving, a best profile that is neither degraded
  // nor unmeasured is the one case that needs no test.
  const Case cases[] = {
      {TuningReason::best, false, false, false, false},
      {TuningReason::best, true, false, false, true},
      {TuningReason::best, false, true, false, true},
      {TuningReason::best, true, false, true, false},
      {TuningReason::explore, false, false, false, true},
      {TuningReason::noHistory, false, false, false, true},
      {TuningReason::defaults, false, false, true, false},
      {TuningReason::fallback, false, false, false, true},
  };
  for (const Case& c : cases) {
    TuningDecision d;
    d.reason = c.reason;
    d.degraded = c.degraded;
    d.unmeasured = c.unmeasured;
    EXPECT_EQ(ConnectTuning::quickTestWanted(d, c.power), c.wanted)
        << name(c.reason) << " degraded " << c.degraded << " unmeasured " << c.unmeasured << " power "
        << c.power;
  }
}

TEST_F(TuningDecisionTest, ManualModeNeverQuickTestsAndMeasuresOnlyFrom1280) {
  struct Case {
    int mtu;
    bool measuredThisRun;
    bool measureMtu;
  };
  // A record with an MTU test of this network: with a measurement of this
  // app run the next is not due on a cellular (metered) network.
  for (const Case& c :
       {Case{1380, false, true}, Case{1200, false, false}, Case{1280, false, true}, Case{1400, true, true}}) {
    // Fresh deps for each case keep the count of plan lines at one. This has to come before the
    // settings are saved, as it replaces the deps and drops the old controller.
    prepare();
    saveSettings({.autoTuning = false,
                  .manualTuning = TuningProfile{}.copyWith({.mtu = c.mtu}),
                  .manualMtuSet = true});
    auto& ctl = makeTuning();
    // The mark is set on the controller that plan() will use, since plan() builds another only
    // when none exists. In the 1400 case it does not stop the measurement, because the fixture's
    // network is Wi-Fi.
    if (c.measuredThisRun) partsOf(ctl).mtuMemory.markMeasured();
    const PlannedLaunch planned = plan(directPick(), kKnobs);
    EXPECT_FALSE(planned.session->measure) << c.mtu;
    // 1280 itself still measures and 1200 does not, so the lower bound is inclusive. The set value
    // is applied in both cases.
    EXPECT_EQ(planned.session->measureMtu, c.measureMtu) << c.mtu;
    EXPECT_EQ(planned.tuning->mtu, c.mtu);
    EXPECT_EQ(planned.session->mtu, c.mtu) << "the manual ceiling";
    const auto lines = linesStartingWith("connect plan: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", manual "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("(as set)")) << lines[0];
    EXPECT_EQ(linesStartingWith("mtu: manual " + std::to_string(c.mtu) + " applied as set").size(), 1u);
    EXPECT_FALSE(planned.session->entry.automatic);
    EXPECT_FALSE(planned.session->entry.referenceProfile);
  }
}

TEST_F(TuningDecisionTest, ManualMeasurementAfterTheFirstOnAMeteredNetworkIsSkippedWithItsLine) {
  saveSettings({.autoTuning = false, .manualMtuSet = true});
  DiagnosticsEntry tested;
  // An earlier tested record of the same cellular network, an hour old, is one half of the
  // condition. The other half is the mark of a measurement in this app run, set below.
  tested.time = kNow - 1h;
  tested.fingerprint = fingerprint();
  tested.fingerprint.transport = Transport::cellular;
  tested.mtuTested = true;
  deps.diagnostics->upsert(tested);
  auto& ctl = makeTuning();
  partsOf(ctl).mtuMemory.markMeasured();
  auto& c = ctl;
  const AppSettings s = settings->load();
  const PortPick pick = directPick();
  const VpnServer primary = *builtinServer("buc-1");
  // The fixture's plan() works with a Wi-Fi fingerprint, so the input is put together by hand here
  // to give the decision a cellular one. The last field, the MTU seed, stays empty.
  NetworkFingerprint cellular = fingerprint();
  cellular.transport = Transport::cellular;
  auto fp = pending(cellular);
  const std::optional<ProxyConfig> proxy;
  const std::optional<std::string> fallback;
  const RouteSet skip;
  const CapabilitySet caps = kKnobs;
  PlanInput in{s, primary, proxy, fp, fallback, pick, skip, caps, std::nullopt, std::nullopt};
  const PlannedLaunch planned = run(partsOf(c).tuning.plan(in));
  EXPECT_FALSE(planned.session->measureMtu);
  EXPECT_EQ(linesStartingWith("mtu: manual: no display measurement on a metered network").size(), 1u);
}

TEST_F(TuningDecisionTest, TheRecordTimeMovesPastEveryTakenMillisecond) {
  // 0, 1 and 2 are taken, so the search from kNow stops at 3. The record at 4 shows that the first
  // gap is used, not the time after the latest record. With no records the time is kNow unchanged.
  for (int taken : {0, 1, 2, 4}) {
    DiagnosticsEntry e;
    e.time = kNow + std::chrono::milliseconds(taken);
    e.fingerprint = fingerprint();
    deps.diagnostics->upsert(e);
  }
  auto& c = makeTuning();
  EXPECT_EQ(partsOf(c).tuning.uniqueNow(deps.diagnostics->state()), kNow + 3ms);
  EXPECT_EQ(partsOf(c).tuning.uniqueNow({}), kNow);
}

TEST_F(TuningDecisionTest, TheThermalHintHoldsForFiveSecondsNotSix) {
  auto& c = makeTuning();
  EXPECT_FALSE(partsOf(c).notes.thermalHint()) << "no sample yet";
  CpuSampleV1 sample;
  sample.thermalPressure = ThermalPressure::serious;
  partsOf(c).notes.takeCpuSample(sample, std::nullopt);
  // The age is counted on the loop clock, and a sample of exactly five seconds still counts.
  qb::testing::advance(io, 5s);
  EXPECT_EQ(partsOf(c).notes.thermalHint(), ThermalPressure::serious);
  // The same sample again keeps its age.
  partsOf(c).notes.takeCpuSample(sample, std::nullopt);
  qb::testing::advance(io, 1s);
  // The first sample is now six seconds old. Had handing it over again renewed its age, it would
  // be one second old and the hint would still hold.
  EXPECT_FALSE(partsOf(c).notes.thermalHint());
}

TEST_F(TuningDecisionTest, APowerVerdictChangeIsLoggedOncePerPurpose) {
  auto& c = makeTuning();
  CpuSampleV1 hot;
  hot.thermalPressure = ThermalPressure::critical;
  partsOf(c).notes.takeCpuSample(hot, std::nullopt);
  EXPECT_TRUE(run(partsOf(c).tuning.powerSaving("auto")));
  EXPECT_TRUE(run(partsOf(c).tuning.powerSaving("auto")));
  // The verdict is remembered per purpose, so "manual" logs its own line although "auto" has
  // already logged the same verdict.
  EXPECT_TRUE(run(partsOf(c).tuning.powerSaving("manual")));
  qb::testing::advance(io, 6s);  // the sample is too old to count
  EXPECT_FALSE(run(partsOf(c).tuning.powerSaving("auto")));
  EXPECT_FALSE(run(partsOf(c).tuning.powerSaving("auto")));
  // Five questions give three lines, because a repeated verdict adds nothing. "manual" has no
  // ending line, since it is not asked again after the sample has aged.
  const std::vector<std::string> want{"auto: power saving (constrained (thermal))",
                                      "manual: power saving (constrained (thermal))",
                                      "auto: power saving ended"};
  std::vector<std::string> got;
  for (const auto& line : log->lines)
    if (line.find("power saving") != std::string::npos) got.push_back(line);
  EXPECT_EQ(got, want);
}

TEST_F(TuningDecisionTest, FourGroupsOfDigitsAreAnIpAddressEvenAbove255) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.7", "ip"},     {"300.1.2.999", "ip"},  {"1.2.3", "name"},       {"1.2.3.4.5", "name"},
      {"1.2.3.4 ", "name"},       {"1.2.3.1234", "name"}, {"vpn.example", "name"}, {"", "name"},
      {"::ffff:1.2.3.4", "name"}, {"1.2.3.4\n", "name"},  {"0.0.0.0", "ip"},       {"001.002.003.004", "ip"},
      {"1234.1.1.1", "name"},     {"1..2.3", "name"},     {".1.2.3", "name"},      {"1.2.3.4.", "name"},
      {" 1.2.3.4", "name"},       {"\n1.2.3.4", "name"},  {"1.2.3.x", "name"},     {"1.2.3.-4", "name"},
      {"\xd9\xa1.2.3.4", "name"},  // a non-ASCII digit
  };
  for (const auto& [host, kind] : cases) EXPECT_EQ(ConnectTuning::hostKind(host), kind) << host;
}

TEST_F(TuningDecisionTest, TheSessionCeilingFollowsTheModeAndTheUdpCeiling) {
  // Automatic, direct, UDP acceleration on, no fresh path: 1407.
  pathOf(0);  // nothing gets through: no fresh path is stored
  const CapabilitySet udp{"maxConnections", "udpAcceleration", "mtu"};
  const PlannedLaunch direct = plan(directPick(), udp);
  ASSERT_TRUE(direct.session->entry.profile.udpAcceleration) << "UDP acceleration starts on";
  // With no measured path to lower it, the ceiling is the one that UDP acceleration sets.
  EXPECT_EQ(direct.session->mtu, 1407);
  EXPECT_FALSE(direct.session->entry.pathToServerMtu.has_value());
  EXPECT_EQ(linesStartingWith("mtu: path to buc-1: no answer").size(), 1u);

  // Through a proxy: no UDP ceiling.
  prepare();
  // The engine offers the same knobs as before, but the proxy lane turns UDP acceleration off in
  // the profile, and with it goes the lower ceiling: 1500 in place of 1407.
  const PlannedLaunch proxied = plan(directPick(), udp, ProxyConfig("proxy.example", 3128));
  EXPECT_EQ(proxied.session->mtu, 1500);
  EXPECT_EQ(proxied.session->entry.lane, "proxy");
  EXPECT_EQ(proxied.session->entry.proxySource, "manual");
  EXPECT_FALSE(proxied.session->entry.profile.udpAcceleration);
}

}  // namespace
}  // namespace qb::app::testing
