#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

class DisconnectTest : public ControllerHarness {
 protected:
  DisconnectTest() {
    // No traffic warm-up holds a session's counters back.
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    deps.credentials->save(Credentials{"rigtest", "secret"});
  }

  ConnectionController& makeLive() {
    shownSub.cancel();
    make();
    shownSub = controller->listen([this](const auto&, const auto& next) { shown.push_back(next.vpn.state); });
    return *controller;
  }

  void disconnect(ConnectionController::DisconnectOptions options = {}) {
    qb::testing::runFor(io, controller->disconnect(std::move(options)), 1s);
  }

  bool showed(VpnState state) const { return std::find(shown.begin(), shown.end(), state) != shown.end(); }
  int count(std::string_view line) const {
    return static_cast<int>(std::count(log->lines.begin(), log->lines.end(), line));
  }

  // The kill switch turned off on the screen while the store keeps it on.
  void killSwitchOffUnsaved() {
    AppSettings off = deps.settingsController->state();
    off.killSwitch = false;
    deps.settingsController->observable().set(off);
    settle(io);
  }

  // A session under the block in STATE while the app's own road runs with
  // the kill switch on: turning it off stops the road (which then ends).
  ConnectionController& killSwitchOffDuringOwnRoad(VpnState state) {
    killSwitch(true);
    auto& ctl = makeLive();
    feed(statusOf(state, "buc-1"));
    view().publish({.busy = true});
    killSwitch(false);
    settle(io);
    view().publish({.busy = false});
    return ctl;
  }

  void killSwitch(bool on) {
    deps.settingsController->update([on](AppSettings s) {
      s.killSwitch = on;
      return s;
    });
  }

  rt::Subscription shownSub;
  // The shown states published since the controller was made, in order.
  std::vector<VpnState> shown;
};

VpnStatus held() {
  VpnStatus s = statusOf(VpnState::reconnecting, "buc-1");
  s.needsReconnect = true;
  s.killSwitchHeld = true;
  return s;
}

constexpr std::string_view kResumeLine = "helper holds the kill switch after a restart: reconnecting";
constexpr std::string_view kStopLine =
    "helper holds the kill switch: 3 automatic reconnects in 10 min, stopping";
constexpr std::string_view kLiftLine = "kill switch turned off while it held the traffic: lifting the block";
constexpr std::string_view kNotStoredLine =
    "kill switch off was not stored in 2 s: the session under the block is left as it is";

// ---- disconnect ---------------------------------------------------------------

TEST_F(DisconnectTest, APlainDisconnectEndsTheIntentAndTheAttemptAndAReconnectKeepsBoth) {
  // Whether the stop is asked for rather than an optional in the table:
  // g++ 12 at -O2 takes a copied optional member of it for uninitialized.
  struct Case {
    bool asked;
    bool preserveIntent;
    SessionStop endedBy;
    bool keeps;
  };
  const Case cases[] = {
      {false, false, SessionStop::user(), false},
      {false, true, SessionStop::appReconnect(), true},
      {true, false, SessionStop::logout(), false},
      {true, true, SessionStop::killSwitchOff(), true},
  };
  for (const auto& c : cases) {
    ConnectionController::DisconnectOptions options;
    if (c.asked) options.endedBy = c.endedBy;
    options.preserveIntent = c.preserveIntent;
    auto& ctl = makeLive();
    engine->disconnects = 0;
    auto session = launch();
    feed(statusOf(VpnState::connected, "buc-1"));
    ASSERT_TRUE(view().connectedIntent());
    auto attempt = view().attempt();
    view().userTestReconnect() = UserTestReconnect{};
    view().publish({.mtuRetest = MtuRetest{}});
    const auto generation = view().generation();

    disconnect(options);
    EXPECT_EQ(view().endedBy(), c.endedBy);
    EXPECT_EQ(view().generation(), generation + 1);
    EXPECT_EQ(engine->disconnects, 1);
    EXPECT_EQ(static_cast<bool>(view().connectedIntent()), c.keeps);
    EXPECT_EQ(view().userTestReconnect().has_value(), c.keeps);
    EXPECT_EQ(ctl.state().mtuRetest.has_value(), c.keeps);
    if (c.keeps) {
      // The current attempt moves into the new generation and stays current.
      EXPECT_EQ(view().attempt(), attempt);
      EXPECT_TRUE(view().isCurrent(attempt));
    } else {
      EXPECT_FALSE(view().attempt());
      EXPECT_FALSE(view().isCurrent(attempt));
    }
    // "disconnecting" shows until the engine agrees.
    EXPECT_EQ(ctl.state().vpn.state, VpnState::disconnecting);
    feed(statusOf(VpnState::disconnected));
    EXPECT_EQ(ctl.state().vpn.state, VpnState::disconnected);
  }
}

TEST_F(DisconnectTest, DisconnectWhileDisconnectedShowsNoDisconnectingAndStillClearsTheIntent) {
  for (VpnState engineState : {VpnState::disconnected, VpnState::error}) {
    auto& ctl = makeLive();
    shown.clear();
    feed(statusOf(engineState));
    view().connectedIntent() = std::make_shared<const char>('\0');
    // An optimistic "connecting" of a road that never reached the engine.
    partsOf(ctl).display.expect(VpnState::connecting);
    ASSERT_EQ(ctl.state().vpn.state, VpnState::connecting);
    disconnect();
    EXPECT_FALSE(showed(VpnState::disconnecting));
    EXPECT_EQ(ctl.state().vpn.state, engineState);
    EXPECT_FALSE(view().connectedIntent());
    EXPECT_FALSE(partsOf(ctl).display.expected());
    EXPECT_FALSE(partsOf(ctl).display.settling());
  }
}

TEST_F(DisconnectTest, DisconnectRetiresTheRetriesThePlanAndRestrictedModeBeforeTheEngineIsAsked) {
  auto& ctl = makeLive();
  feed(statusOf(VpnState::connected, "buc-1"));
  armEveryRetry(ctl);
  partsOf(ctl).retries.schedulePortRetry(std::make_shared<ConnectAttempt>(), RouteSet{FailedRoute{}});
  // A plan run with an experiment driver: the run ends, and its driver
  // stops, before the engine is asked.
  auto plan = std::make_shared<PlanRun>();
  plan->driver = std::make_shared<AutoExperimentDriver>(
      io.get_executor(), [](ExperimentAbort) -> boost::asio::awaitable<void> { co_return; });
  view().planRun() = plan;
  partsOf(ctl).routes.begin(ConnectMode::restricted, std::nullopt);
  partsOf(ctl).routes.makeOffer(RestrictedOffer{}, std::nullopt);
  view().publish({.mode = ConnectMode::restricted,
                  .offer = RestrictedOffer{},
                  .userTestRefusal = ExperimentRefusal{},
                  .autoTestWait = AutoTestWait{}});
  engine->disconnectFails = true;
  const std::size_t sessionEnds = countLines("session end ");

  EXPECT_THROW(disconnect(), std::runtime_error);
  EXPECT_TRUE(plan->stopped);
  EXPECT_TRUE(plan->driver->stopped());
  // The engine refused: the session goes on, and no end of it is logged.
  EXPECT_EQ(countLines("session end "), sessionEnds);
  EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal) << "restricted mode ended";
  expectNoRetry(ctl);
  EXPECT_FALSE(partsOf(ctl).retries.pendingPorts());
  EXPECT_FALSE(partsOf(ctl).retries.pendingAttempt());
  EXPECT_FALSE(view().planRun());
  EXPECT_FALSE(partsOf(ctl).routes.offer());
  const auto& s = ctl.state();
  EXPECT_EQ(s.mode, ConnectMode::normal);
  EXPECT_FALSE(s.offer);
  EXPECT_FALSE(s.userTestRefusal);
  EXPECT_FALSE(s.autoTestWait);
  // A failed disconnect ends the optimistic state at once: the engine's own
  // state shows again.
  EXPECT_TRUE(showed(VpnState::disconnecting));
  EXPECT_EQ(s.vpn.state, VpnState::connected);
  EXPECT_FALSE(partsOf(ctl).display.expected());
  qb::testing::advance(io, 1min);
}

TEST_F(DisconnectTest, OnLinuxReconnectDoesNothing) {
  auto& ctl = makeLive();
  feed(held());
  qb::testing::runFor(io, ctl.reconnect(), 1ms);
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_EQ(engine->connects, 0);
}

// ---- the held block -------------------------------------------------------------

TEST_F(DisconnectTest, HeldBlockResumesAtMostThreeTimesInAnyTenMinutes) {
  deps.loggedIn->set(true);
  auto& ctl = makeLive();
  // One held status, then the session it starts gets through.
  auto resume = [&] {
    feed(held());
    settle(io);
    feed(statusOf(VpnState::connected, "buc-1"));
  };
  resume();
  EXPECT_EQ(count(kResumeLine), 1);
  EXPECT_EQ(engine->connects, 1);
  const MillisTime first = partsOf(ctl).heldResume.times().at(0);
  qb::testing::advance(io, 1s);
  resume();
  qb::testing::advance(io, 1s);
  resume();
  EXPECT_EQ(count(kResumeLine), 3);
  EXPECT_EQ(engine->connects, 3);

  // A fourth and a fifth inside the window: no connect, one stop line.
  qb::testing::advance(io, 100s);
  resume();
  resume();
  EXPECT_EQ(engine->connects, 3);
  EXPECT_EQ(count(kStopLine), 1);
  EXPECT_TRUE(partsOf(ctl).heldResume.stopped());

  // 1 ms before the oldest is 600 s old it still counts.
  qb::testing::advance(io, first + 600s - 1ms - storeWallNow());
  ASSERT_EQ(storeWallNow(), first + 600s - 1ms);
  resume();
  EXPECT_EQ(engine->connects, 3);
  // Exactly 600 s old leaves the window.
  qb::testing::advance(io, 1ms);
  resume();
  EXPECT_EQ(engine->connects, 4);
  EXPECT_EQ(count(kResumeLine), 4);
  EXPECT_FALSE(partsOf(ctl).heldResume.stopped());
  EXPECT_EQ(partsOf(ctl).heldResume.times().size(), 3u);
  EXPECT_EQ(count(kStopLine), 1);
}

TEST_F(DisconnectTest, HeldBlockStartsNothingWhileSignedOutBusyAfterARemoteDisconnectOrWhileOneRuns) {
  struct Case {
    const char* what;
    std::function<void(ConnectionController&)> arrange;
    VpnStatus status = held();
  };
  VpnStatus notNeeded = held();
  notNeeded.needsReconnect = false;
  VpnStatus connecting = held();
  connecting.state = VpnState::connecting;
  const Case cases[] = {
      {"signed out", [this](ConnectionController&) { deps.loggedIn->set(false); }},
      {"busy", [](ConnectionController& c) { ControllerTestView(c).publish({.busy = true}); }},
      {"remote disconnect",
       [](ConnectionController& c) { ControllerTestView(c).remoteDisconnected() = true; }},
      {"one runs", [](ConnectionController& c) { partsOf(c).heldResume.take(storeWallNow()); }},
      {"no reconnect asked", [](ConnectionController&) {}, notNeeded},
      {"not reconnecting", [](ConnectionController&) {}, connecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deps.loggedIn->set(true);
    auto& ctl = makeLive();
    c.arrange(ctl);
    const std::size_t before = partsOf(ctl).heldResume.times().size();
    view().resumeHeldBlock(c.status);
    settle(io);
    EXPECT_EQ(engine->connects, 0);
    EXPECT_EQ(partsOf(ctl).heldResume.times().size(), before);
  }
  EXPECT_EQ(count(kResumeLine), 0);
}

TEST_F(DisconnectTest, SigningInResumesAHeldBlockAndTheGateReopensOnASessionThatIsNotHeld) {
  auto& ctl = makeLive();
  feed(held());
  settle(io);
  EXPECT_EQ(engine->connects, 0);  // nobody signed in
  deps.loggedIn->set(true);
  settle(io);
  EXPECT_EQ(engine->connects, 1);
  EXPECT_TRUE(partsOf(ctl).heldResume.pending());
  // Still held: the gate stays closed.
  feed(held());
  settle(io);
  EXPECT_EQ(engine->connects, 1);
  // A held error or a connecting status leaves it closed; a disconnected
  // one opens it.
  VpnStatus heldError = statusOf(VpnState::error, "buc-1", "server_unreachable");
  heldError.killSwitchHeld = true;
  view().resumeHeldBlock(heldError);
  view().resumeHeldBlock(statusOf(VpnState::connecting, "buc-1"));
  EXPECT_TRUE(partsOf(ctl).heldResume.pending());
  view().resumeHeldBlock(statusOf(VpnState::disconnected));
  EXPECT_FALSE(partsOf(ctl).heldResume.pending());
}

// ---- the kill switch turned off ---------------------------------------------------

TEST_F(DisconnectTest, KillSwitchOffWhileTheBlockHoldsTheTrafficDisconnectsWithItsCause) {
  killSwitch(true);
  makeLive();
  feed(held());  // signed out: nothing resumes it
  killSwitch(false);
  settle(io);
  EXPECT_EQ(count(kLiftLine), 1);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(view().endedBy(), SessionStop::killSwitchOff());
  EXPECT_EQ(view().endedBy()->detail, "killswitch_off");
  EXPECT_EQ(engine->connects, 0);
  // Turned on, or off again while off: nothing.
  killSwitch(true);
  settle(io);
  EXPECT_EQ(engine->disconnects, 1);
}

TEST_F(DisconnectTest, KillSwitchOffWhileConnectingUnderTheBlockConnectsAgainOnceStored) {
  deps.loggedIn->set(true);
  killSwitch(true);
  makeLive();
  view().sessionKillSwitch() = true;
  feed(statusOf(VpnState::connecting, "buc-1"));
  killSwitch(false);
  EXPECT_TRUE(logged("kill switch turned off while connecting under the block: connecting again without it"));
  settle(io);
  EXPECT_EQ(engine->connects, 1);  // not busy: the helper reconnects on its own
  EXPECT_EQ(engine->disconnects, 0);
}

TEST_F(DisconnectTest, KillSwitchOffNotStoredInTwoSecondsLeavesTheSessionAlone) {
  deps.loggedIn->set(true);
  killSwitch(true);
  auto& ctl = makeLive();
  feed(
      statusOf(VpnState::reconnecting, "buc-1"));  // the session asked for nothing known: counts as the block
  // The setting changes, the store keeps the old value.
  AppSettings off = deps.settingsController->state();
  off.killSwitch = false;
  deps.settingsController->observable().set(off);
  settle(io);
  qb::testing::advance(io, 1900ms);
  EXPECT_EQ(count(kNotStoredLine), 0);
  qb::testing::advance(io, 200ms);
  EXPECT_EQ(count(kNotStoredLine), 1);
  qb::testing::advance(io, 15s);
  EXPECT_EQ(engine->connects, 0);
  EXPECT_EQ(engine->disconnects, 0);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::reconnecting);
}

TEST_F(DisconnectTest, KillSwitchOffDuringTheAppsOwnRoadStopsItWaitsForTheEngineThenConnects) {
  deps.loggedIn->set(true);
  killSwitchOffDuringOwnRoad(VpnState::connecting);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(view().endedBy(), SessionStop::appReconnect());
  qb::testing::advance(io, 3s);
  EXPECT_EQ(engine->connects, 0);  // the engine has not stopped yet
  feed(statusOf(VpnState::disconnected));
  qb::testing::advance(io, 40ms);
  EXPECT_EQ(engine->connects, 1);
}

TEST_F(DisconnectTest, KillSwitchOffConnectsAnywayWhenTheEngineDoesNotStopInTenSeconds) {
  deps.loggedIn->set(true);
  killSwitchOffDuringOwnRoad(VpnState::reconnecting);
  qb::testing::advance(io, 9900ms);
  EXPECT_EQ(engine->connects, 0);
  qb::testing::advance(io, 200ms);
  EXPECT_EQ(engine->connects, 1);
}

TEST_F(DisconnectTest, KillSwitchOffWhoseDisconnectFailsLogsItAndConnectsNothing) {
  deps.loggedIn->set(true);
  engine->disconnectFails = true;
  killSwitchOffDuringOwnRoad(VpnState::connecting);
  qb::testing::advance(io, 15s);
  EXPECT_EQ(engine->disconnects, 1);
  EXPECT_EQ(engine->connects, 0);
  EXPECT_EQ(count("kill switch off: the disconnect before the new connect failed (std::runtime_error)"), 1);
}

TEST_F(DisconnectTest, TheKillSwitchOffWaitsGiveWayToALaterCommandOfTheUser) {
  deps.loggedIn->set(true);
  // During the wait for the store: the user disconnects.
  {
    killSwitch(true);
    makeLive();
    feed(statusOf(VpnState::reconnecting, "buc-1"));
    killSwitchOffUnsaved();
    qb::testing::advance(io, 500ms);
    disconnect();
    settings->save(deps.settingsController->state());  // stored late, after the user's disconnect
    qb::testing::advance(io, 3s);
    EXPECT_EQ(engine->connects, 0);
    EXPECT_EQ(engine->disconnects, 1);
    EXPECT_EQ(count(kNotStoredLine), 0);
  }
  // During the wait for the engine to stop: the user disconnects.
  {
    engine->disconnects = 0;
    killSwitchOffDuringOwnRoad(VpnState::reconnecting);
    qb::testing::advance(io, 1s);
    disconnect();
    feed(statusOf(VpnState::disconnected));
    qb::testing::advance(io, 11s);
    EXPECT_EQ(engine->disconnects, 2);
    EXPECT_EQ(engine->connects, 0);
  }
}

TEST_F(DisconnectTest, KillSwitchOffWhileSignedOutOrOnASessionWithoutTheBlockDoesNothing) {
  struct Case {
    const char* what;
    bool signedIn;
    std::optional<bool> sessionKillSwitch;
    VpnState state;
  };
  const Case cases[] = {
      {"signed out", false, true, VpnState::connecting},
      {"a session without the block", true, false, VpnState::reconnecting},
      {"connected", true, true, VpnState::connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deps.loggedIn->set(c.signedIn);
    killSwitch(true);
    makeLive();
    view().sessionKillSwitch() = c.sessionKillSwitch;
    feed(statusOf(c.state, "buc-1"));
    killSwitch(false);
    qb::testing::advance(io, 15s);
    EXPECT_EQ(engine->connects, 0);
    EXPECT_EQ(engine->disconnects, 0);
  }
  for (const auto& line : log->lines)
    EXPECT_EQ(line.find("kill switch turned off"), std::string::npos) << line;
}

}  // namespace
}  // namespace qb::app::testing
