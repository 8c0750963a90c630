/*
 * Tests when a session counts as set up: how many connections (lanes) it waits for, whether it
 * waits for UDP, and what ends the wait. The plan is first checked alone as a function of
 * capabilities, transport and proxy. The fixture tests then feed statuses and move the manual
 * clock, reading the outcome from the log lines and the settingUp flag. Capabilities are handed to
 * the launch part before the session is launched, since the plan depends on them.
 */
#include <chrono>

#include "app/tests/connection/notes_fixture.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

TuningProfile profileOf(int maxConnections, bool udp) {
  TuningProfile p;
  p.maxConnections = maxConnections;
  p.udpAcceleration = udp;
  p.halfConnection = false;
  return p;
}

// The plan is compared in its text form, which also shows lanes that are null, meaning no
// connection count to wait for.
TEST(SessionSetupPlan, LanesAndUdpByTransportProxyAndCapabilities) {
  const CapabilitySet both{"maxConnections", "udpAcceleration"};
  const TuningProfile p = profileOf(8, true);
  struct Case {
    const char* name;
    CapabilitySet caps;
    bool cdn;
    std::optional<std::int64_t> limit;
    bool udpOnRestricted;
    std::optional<std::string> transport;
    bool proxy;
    std::string want;
  };
  // Lanes start from the profile's 8. On dns and udp the limit decides: 4 gives 4, while none or 0
  // gives 1. The relay row keeps 8 under a limit of 12. UDP is expected when the capability is
  // there and neither a proxy, a CDN lane, cdnws nor relay is in the way; on dns and udp it also
  // needs udpOnRestricted.
  const Case cases[] = {
      {"tcp", both, false, std::nullopt, true, "tcp", false, "SessionSetup(lanes 8, udp true)"},
      {"no capabilities", {}, false, std::nullopt, true, "tcp", false, "SessionSetup(lanes null, udp false)"},
      {"proxy", both, false, std::nullopt, true, "tcp", true, "SessionSetup(lanes 8, udp false)"},
      {"cdn lane", both, true, std::nullopt, true, "tcp", false, "SessionSetup(lanes 8, udp false)"},
      {"cdnws", both, false, std::nullopt, true, "cdnws", false, "SessionSetup(lanes 8, udp false)"},
      {"dns, no limit", both, false, std::nullopt, false, "dns", false, "SessionSetup(lanes 1, udp false)"},
      {"dns, limit 0", both, false, 0, true, "dns", false, "SessionSetup(lanes 1, udp true)"},
      {"udp, limit 4", both, false, 4, true, "udp", false, "SessionSetup(lanes 4, udp true)"},
      {"relay", both, false, 12, true, "relay", false, "SessionSetup(lanes 8, udp false)"},
      {"unknown transport", both, false, std::nullopt, true, std::nullopt, false,
       "SessionSetup(lanes 8, udp true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        SessionSetup::plan(c.caps, c.cdn, c.limit, p, c.udpOnRestricted, c.transport, c.proxy).toString(),
        c.want)
        << c.name;
  }
}

// One step of a session: a wait on the manual clock, then a status.
struct Step {
  // The wait comes before the status, and a step without a status just lets time pass so that a
  // timer can end the set-up.
  std::chrono::milliseconds wait{0};
  std::optional<VpnStatus> status;
};

VpnStatus withLimit(VpnStatus s, std::int64_t limit) {
  s.connectionsLimit = limit;
  return s;
}
VpnStatus onTransport(VpnStatus s, std::string transport) {
  s.transport = std::move(transport);
  return s;
}

class SetupReadiness : public NotesTest {};

// Each row ends the set-up in one way: enough connections, a lowered limit, active UDP or a
// timeout. Afterwards the same checks prove that it ended once and stays ended.
TEST_F(SetupReadiness, StatusSequencesEndTheSetupOnce) {
  struct Case {
    const char* name;
    TuningProfile profile;
    std::string transport;
    bool viaProxy;
    std::vector<Step> steps;
    std::string endLine;
    // Whether listeners ever saw the set-up as running. It stays false when the first connected
    // status already completes the plan.
    bool settingUpSeen;
    std::size_t replans;
  };
  // The time in each end line is the sum of the waits before it: 10 s and 30 s give the 40000 ms
  // of the row that gives up with 4 of 8 connections. An engine that reports no count is given 8
  // s, or 20 s if UDP is expected. In the row with the lowered limit, 4 connections fall short of
  // 8 but satisfy the new plan of 4 at 1 s.
  const std::vector<Case> cases = {
      {"8 connections reported at once",
       profileOf(8, false),
       "tcp",
       false,
       {{0ms, connectedNow(8)}},
       "session setup complete after 0 ms: SessionSetup(lanes 8, udp false), connections 8, udpActive null",
       false,
       0},
      {"fewer than planned until the limit",
       profileOf(8, false),
       "tcp",
       false,
       {{0ms, connectedNow(4)}, {10s, connectedNow(4)}, {30s, std::nullopt}},
       "session setup still incomplete after 40000 ms: SessionSetup(lanes 8, udp false), connections 4, "
       "udpActive null",
       true,
       0},
      {"restricted transport, no limit: one connection",
       profileOf(8, false),
       "dns",
       false,
       {{0ms, onTransport(connectedNow(1), "dns")}},
       "session setup complete after 0 ms: SessionSetup(lanes 1, udp false), connections 1, udpActive null",
       false,
       0},
      {"a lowered limit re-plans",
       profileOf(8, false),
       "tcp",
       false,
       {{0ms, connectedNow(4)}, {1s, withLimit(connectedNow(4), 4)}},
       "session setup complete after 1000 ms: SessionSetup(lanes 4, udp false), connections 4, udpActive "
       "null",
       true,
       1},
      {"via a proxy no UDP wait",
       profileOf(8, true),
       "tcp",
       true,
       {{0ms, connectedNow(8)}},
       "session setup complete after 0 ms: SessionSetup(lanes 8, udp false), connections 8, udpActive null",
       false,
       0},
      {"silent engine, no UDP expected: 8 s",
       profileOf(8, false),
       "tcp",
       false,
       {{0ms, connectedNow()}, {8s, std::nullopt}},
       "session setup complete after 8000 ms: SessionSetup(lanes 8, udp false), connections null, udpActive "
       "null",
       true,
       0},
      {"silent engine, UDP expected: 20 s",
       profileOf(8, true),
       "tcp",
       false,
       {{0ms, connectedNow()}, {20s, std::nullopt}},
       "session setup complete after 20000 ms: SessionSetup(lanes 8, udp true), connections null, udpActive "
       "null",
       true,
       0},
      {"UDP becomes active",
       profileOf(8, true),
       "tcp",
       false,
       {{0ms, connectedNow(8, false)}, {2s, connectedNow(8, true)}},
       "session setup complete after 2000 ms: SessionSetup(lanes 8, udp true), connections 8, udpActive true",
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->lines.clear();
    auto& n = makeNotes();
    // With no capabilities the plan would hold null lanes and no UDP, and the rows would have
    // nothing to wait for.
    partsOf(n).launch.keepCapabilities(CapabilitySet{"maxConnections", "udpAcceleration"});
    SessionTuning tuning;
    tuning.viaProxy = c.viaProxy;
    launch(manualEntry(c.profile, c.transport), std::move(tuning));
    bool settingUpSeen = false;
    // Latches, because the flag may go up and down again between two checks.
    auto sub =
        n.listen([&](const auto&, const auto& next) { settingUpSeen = settingUpSeen || next.settingUp; });
    for (const auto& step : c.steps) {
      // A zero wait leaves the clock alone, so the first status arrives at 0 ms as the end lines
      // expect.
      if (step.wait > 0ms) wait(step.wait);
      if (step.status) feedNotes(*step.status);
    }
    // Complete and incomplete ends go into one list, so a set-up that ended in both ways, or twice
    // in one way, fails the comparison.
    std::vector<std::string> ends = linesStarting("session setup complete");
    for (auto& l : linesStarting("session setup still")) ends.push_back(l);
    EXPECT_EQ(ends, std::vector<std::string>{c.endLine});
    EXPECT_EQ(countLines("session setup re-planned"), c.replans);
    EXPECT_EQ(settingUpSeen, c.settingUpSeen);
    EXPECT_FALSE(n.state().settingUp);
    EXPECT_TRUE(view().session()->setupEnded);

    // After the end, later statuses and timers change nothing.
    const std::size_t lines = countLines("session setup");
    // A different transport, a limit of 2 and two connections would re-plan and complete a set-up
    // still open. The 60 s after it outlast the 40 s limit, so a leftover timer would log too.
    feedNotes(withLimit(onTransport(connectedNow(2), "udp"), 2));
    wait(60s);
    EXPECT_EQ(countLines("session setup"), lines);
    EXPECT_FALSE(n.state().settingUp);
    // The listener writes to a local of this pass, so it is cancelled before that variable goes
    // out of scope.
    sub.cancel();
    controller.reset();
  }
}

// Starts with 2 of 8 connections, lowers the plan to 4 through the limit, and then climbs to 3 and
// 4, so re-planning and completing are seen as separate steps.
TEST_F(SetupReadiness, ReplanLineNamesBothSetupsAndTheLimit) {
  auto& n = makeNotes();
  partsOf(n).launch.keepCapabilities(CapabilitySet{"maxConnections"});
  launch(manualEntry(profileOf(8, false)));
  feedNotes(connectedNow(2));
  EXPECT_TRUE(n.state().settingUp);
  // Two connections are short of the new plan as well, so the set-up stays open after re-planning.
  feedNotes(withLimit(connectedNow(2), 4));
  EXPECT_EQ(
      linesStarting("session setup re-planned"),
      std::vector<std::string>{"session setup re-planned: SessionSetup(lanes 8, udp false) -> "
                               "SessionSetup(lanes 4, udp false) (transport null, connections limit 4)"});
  // The same limit again does not re-plan.
  feedNotes(withLimit(connectedNow(3), 4));
  EXPECT_EQ(countLines("session setup re-planned"), 1u);
  EXPECT_TRUE(logged("engine adjusted the session: connections limited to 4"));
  feedNotes(withLimit(connectedNow(4), 4));
  EXPECT_FALSE(n.state().settingUp);
}

// One status carries all the adjustments at once, and each must leave its own log line. Those
// touching connections and UDP must also change what the set-up waits for.
TEST_F(SetupReadiness, EffectiveProfileAdjustmentsAreLogged) {
  auto& n = makeNotes();
  partsOf(n).launch.keepCapabilities(CapabilitySet{"maxConnections", "udpAcceleration"});
  // The profile asks for 2 connections with UDP. The engine's raise to 4 replaces the 2, and the
  // ignored UDP removes that wait, which gives the lanes 4, udp false expected at the end.
  TuningProfile p = profileOf(2, true);
  p.halfConnection = true;
  launch(manualEntry(p));
  VpnStatus s = connectedNow(4);
  s.connectionsRaisedTo = 4;
  s.mtuApplied = 1380;
  s.qosIgnored = true;
  s.halfIgnored = true;
  s.halfDeviation = DeviationReason::serverRefused;
  s.udpAccelIgnored = true;
  s.rudpBulk = "on";
  feedNotes(s);
  EXPECT_TRUE(logged("engine raised the connections to 4 for QoS/half"));
  EXPECT_TRUE(logged("mtu: the engine applied 1380 instead of 1400 (R-UDP bulk lane ceiling)"));
  EXPECT_TRUE(logged("engine: R-UDP bulk on"));
  EXPECT_TRUE(logged("engine adjusted the session: QoS not sent"));
  EXPECT_TRUE(logged("engine adjusted the session: half connection not used (serverRefused)"));
  EXPECT_TRUE(logged("engine adjusted the session: UDP acceleration ignored"));
  // Raised to 4 and UDP ignored: 4 connections complete it at once.
  EXPECT_TRUE(
      logged("session setup complete after 0 ms: SessionSetup(lanes 4, udp false), connections 4, "
             "udpActive null"));
}

// A disconnect in the middle of the set-up must release waiters and stop the timers without
// logging an end.
TEST_F(SetupReadiness, EndingSessionLeavesNoTimerBehind) {
  auto& n = makeNotes();
  partsOf(n).launch.keepCapabilities(CapabilitySet{"maxConnections"});
  launch(manualEntry(profileOf(8, false)));
  // One connection of 8 keeps the set-up open, so its timers are still pending when the disconnect
  // arrives.
  feedNotes(connectedNow(1));
  EXPECT_TRUE(n.state().settingUp);
  // The view lets go of the session on disconnect, so the test holds its own pointer to look at
  // setupDone afterwards.
  auto session = view().session();
  session->setupDone.emplace();
  feedNotes(statusOf(VpnState::disconnected));
  EXPECT_EQ(view().session(), nullptr);
  EXPECT_FALSE(n.state().settingUp);
  ASSERT_TRUE(session->setupDone->isCompleted());
  wait(60s);  // no timer of the session is left
  // Zero lines of any kind: the set-up was dropped, neither completed nor given up.
  EXPECT_EQ(countLines("session setup"), 0u);
}

}  // namespace
}  // namespace qb::app::testing
