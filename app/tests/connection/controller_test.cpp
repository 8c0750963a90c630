/*
 * Exercises the controller as a whole: the state it shows while the engine catches up with a
 * request, when an attempt counts as current, what build() hears and shows, and what tearDown()
 * ends. Statuses go in through the scripted engine's stream and time moves only when a case
 * advances the manual clock. While a state is expected, the shown status in ctl.state().vpn and
 * the engine's own in display.status() may differ, and many checks compare the two. Two shorter
 * cases cover the built-in servers and the diagnostics history.
 */
#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/config/build_settings.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

// One row of the table: `expected` is asked for, handed over or not, then `arriving` comes from
// the engine. `shown` is what the view must then hold, and `stillExpected` tells whether the
// request outlives that status.
struct OptimisticCase {
  const char* what;
  VpnState expected;
  bool handedOver;
  VpnState arriving;
  VpnState shown;
  bool stillExpected;
};

// An expected connecting gives way to the engine's connecting or connected, and to an error only
// after the hand-over; before it, the error is held back. An expected disconnecting gives way to
// disconnected or an error, and hides the connected, reconnecting and connecting statuses that
// still arrive.
TEST_F(ControllerHarness, TheAskedForStateShowsUntilTheEngineAgrees) {
  const OptimisticCase cases[] = {
      {"disconnected right after a connect", VpnState::connecting, false, VpnState::disconnected,
       VpnState::connecting, true},
      {"an error before the hand-over", VpnState::connecting, false, VpnState::error, VpnState::connecting,
       true},
      {"an error after the hand-over is real", VpnState::connecting, true, VpnState::error, VpnState::error,
       false},
      {"the engine connecting", VpnState::connecting, true, VpnState::connecting, VpnState::connecting,
       false},
      {"the engine connected", VpnState::connecting, true, VpnState::connected, VpnState::connected, false},
      {"connected while disconnecting", VpnState::disconnecting, true, VpnState::connected,
       VpnState::disconnecting, true},
      {"reconnecting while disconnecting", VpnState::disconnecting, true, VpnState::reconnecting,
       VpnState::disconnecting, true},
      {"connecting while disconnecting", VpnState::disconnecting, false, VpnState::connecting,
       VpnState::disconnecting, true},
      {"disconnected ends disconnecting", VpnState::disconnecting, true, VpnState::disconnected,
       VpnState::disconnected, false},
      {"an error ends disconnecting", VpnState::disconnecting, true, VpnState::error, VpnState::error, false},
  };
  for (const auto& c : cases) {
    // make() drops the previous row's controller before building the next, but the engine, stores
    // and log carry over from row to row.
    auto& ctl = make();
    view().publish({.selectedServerId = std::string("buc-2")});
    // A disconnect is asked for only while the engine is not disconnected.
    if (c.expected == VpnState::disconnecting) feed(statusOf(VpnState::connected, "buc-1"));
    partsOf(ctl).display.expect(c.expected);
    if (c.handedOver) partsOf(ctl).display.handOver();
    // The empty optional gives the conditional its type, so the other states carry no error code
    // at all, not an empty one.
    feed(statusOf(c.arriving, "buc-1",
                  c.arriving == VpnState::error ? "server_busy" : std::optional<std::string>()));
    const auto& vpn = ctl.state().vpn;
    EXPECT_EQ(vpn.state, c.shown) << c.what;
    EXPECT_EQ(partsOf(ctl).display.expected().has_value(), c.stillExpected) << c.what;
    if (c.shown == VpnState::connecting && c.stillExpected) {
      // The stand-in carries the server being launched and nothing else.
      EXPECT_EQ(vpn.serverId, "buc-2") << c.what;
      EXPECT_FALSE(vpn.errorCode) << c.what;
    }
    if (c.shown == VpnState::disconnecting) {
      EXPECT_EQ(vpn.serverId, "buc-1") << c.what;
    }
    // The engine's own status is kept whatever shows.
    EXPECT_EQ(partsOf(ctl).display.status().state, c.arriving) << c.what;
  }
}

// Counted from the first settle: the engine reports disconnected at 2 s and the second settle
// comes at 3 s, which moves the end from 5 s to 8 s. The view is checked at 7.9 s and 8.1 s,
// either side of it.
TEST_F(ControllerHarness, AfterAHandOverTheOptimisticStateEndsFiveSecondsAfterTheLastSettle) {
  auto& ctl = make();
  partsOf(ctl).display.expect(VpnState::connecting);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connecting);
  partsOf(ctl).display.handOver();
  partsOf(ctl).display.settle(VpnState::connecting, true);
  qb::testing::advance(io, 2s);
  // This status does not end the expected state after a hand-over, but it is kept, and it is what
  // the view falls back to when the timer fires.
  feed(statusOf(VpnState::disconnected));
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connecting);
  qb::testing::advance(io, 1s);
  // A second settle restarts the wait; the first one never fires.
  partsOf(ctl).display.settle(VpnState::connecting, true);
  qb::testing::advance(io, 4900ms);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connecting);
  EXPECT_TRUE(partsOf(ctl).display.settling());
  // The end of the wait clears the hand-over along with the expected state, so the next request
  // starts without one.
  qb::testing::advance(io, 200ms);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::disconnected);
  EXPECT_FALSE(partsOf(ctl).display.expected());
  EXPECT_FALSE(partsOf(ctl).display.handedOver());

  // Without a hand-over it ends at once; settling a state not expected does
  // nothing. Expecting what the engine already shows ends it at once too.
  partsOf(ctl).display.expect(VpnState::disconnecting);
  EXPECT_FALSE(partsOf(ctl).display.expected());
  // With the engine connected, a disconnect has something to wait for, so this time the expected
  // state stays.
  feed(statusOf(VpnState::connected, "buc-1"));
  partsOf(ctl).display.expect(VpnState::disconnecting);
  // A settle names the state it belongs to, so one left from a connect cannot end a disconnect
  // asked for since.
  partsOf(ctl).display.settle(VpnState::connecting);
  EXPECT_EQ(partsOf(ctl).display.expected(), VpnState::disconnecting);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::disconnecting);
  // The clock does not move here: with no hand-over, there is no timer to wait for.
  partsOf(ctl).display.settle(VpnState::disconnecting);
  EXPECT_FALSE(partsOf(ctl).display.expected());
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connected);  // the engine's last status
}

// Four things must hold together: the same object as the slot's, the controller's present
// generation, an origin that may act, and a controller still mounted. Each is broken in turn, and
// the first three are put back before the next.
TEST_F(ControllerHarness, AnAttemptIsCurrentOnlyByIdentityGenerationAndOrigin) {
  auto& ctl = make();
  // The slot shares this object, so changing the generation or origin through the local pointer
  // below changes the controller's attempt too.
  auto attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view().generation()});
  view().attempt() = attempt;
  EXPECT_TRUE(view().isCurrent(attempt));
  // An equal record that is another object is not the attempt.
  EXPECT_FALSE(view().isCurrent(std::make_shared<ConnectAttempt>(*attempt)));
  EXPECT_FALSE(view().isCurrent(nullptr));
  // A connect's own steps never move the generation.
  auto session = launch();
  partsOf(ctl).display.expect(VpnState::connecting);
  feed(statusOf(VpnState::connecting, "buc-1"));
  feed(statusOf(VpnState::connected, "buc-1"));
  EXPECT_EQ(view().generation(), 0);
  EXPECT_TRUE(view().isCurrent(attempt));
  // The attempt still records generation 0 while the controller is now at 1, so it is stale though
  // it is the same object.
  view().generation() += 1;  // what a disconnect does
  EXPECT_FALSE(view().isCurrent(attempt));
  // A disconnect that keeps the intent moves the attempt along.
  attempt->generation = view().generation();
  EXPECT_TRUE(view().isCurrent(attempt));
  attempt->origin = ConnectOrigin::wakeRecovery;
  EXPECT_FALSE(view().isCurrent(attempt));
  attempt->origin = ConnectOrigin::startupAutoConnect;
  EXPECT_TRUE(view().isCurrent(attempt));
  // Identity, generation and origin all still match at this point, so the refusal comes from the
  // teardown alone.
  ctl.tearDown();
  EXPECT_FALSE(view().isCurrent(attempt));
}

// build() returns a first state at once, from the cached account and a disconnected status, and
// the engine's answer to the status query arrives only when `io` runs. The checks before settle()
// therefore see the state before the running session is known.
TEST_F(ControllerHarness, BuildSubscribesAndShowsASessionTheHelperAlreadyRuns) {
  settings->saveAccountCache(AccountInfo{});
  deps.settingsController->update([](AppSettings s) {
    s.killSwitch = true;
    return s;
  });
  VpnStatus running = statusOf(VpnState::connected, "buc-1");
  running.bytesIn = 5000;
  running.killSwitchHeld = true;
  // The engine gives this status when asked for its current one; nothing is emitted on the stream,
  // so the session can only be found by that query.
  engine->present = running;
  // Built by hand, not with make(), so that a listener is in place before build() and the first
  // state can be looked at before the query is answered.
  ConnectionController ctl(deps);
  const ControllerTestView view(ctl);
  std::vector<VpnState> shown;
  auto sub = ctl.listen([&](const auto&, const auto& next) { shown.push_back(next.vpn.state); });
  const auto& first = ctl.build();
  EXPECT_EQ(engine->listeners(), 1u);
  EXPECT_EQ(first.vpn.state, VpnState::disconnected);
  EXPECT_TRUE(first.account);
  EXPECT_TRUE(first.accountStale);
  EXPECT_FALSE(first.busy);
  EXPECT_EQ(first.mode, ConnectMode::normal);
  EXPECT_TRUE(first.laneNotes.isEmpty());
  EXPECT_FALSE(first.error);
  settle(io);
  EXPECT_EQ(engine->currentStatusCalls, 1);
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connected);
  EXPECT_EQ(ctl.state().vpn.bytesIn, 5000);
  EXPECT_EQ(shown, (std::vector<VpnState>{VpnState::disconnected, VpnState::connected}));
  // The running session is taken over as it is; no new connect is sent to the engine.
  EXPECT_EQ(engine->connects, 0);
  EXPECT_TRUE(view.sessionSettings());
  // The sweep's scheduler is made, in the background at first.
  ASSERT_TRUE(view.sweep());
  EXPECT_FALSE(view.sweep()->foreground());

  // The settings and the sign-in state are heard: the kill switch turned
  // off under the held block lifts it.
  deps.settingsController->update([](AppSettings s) {
    s.killSwitch = false;
    return s;
  });
  EXPECT_TRUE(logged("kill switch turned off while it held the traffic: lifting the block"));
  // Only whether this pointer is set matters to the checks; the character behind it does not.
  view.connectedIntent() = std::make_shared<const char>('x');
  view.intentOrigin() = ConnectOrigin::manual;
  deps.loggedIn->set(true);
  EXPECT_TRUE(view.connectedIntent());
  // Signing in left the intent alone; the sign-out drops it together with its origin.
  deps.loggedIn->set(false);
  EXPECT_FALSE(view.connectedIntent());
  EXPECT_FALSE(view.intentOrigin());
}

// Everything that could still fire is started and asserted to be running, then an hour passes
// after the teardown. Without those assertions, a timer that never started would pass as one that
// was stopped.
TEST_F(ControllerHarness, TearDownEndsEverySubscriptionAndEveryTimerTheControllerOwns) {
  auto& ctl = make();
  auto session = launch();
  session->statsTimer.emplace(io.get_executor());
  session->setupDone.emplace();
  // A copy of the completer shares its outcome, so the test can see that the teardown completed it
  // and left no one waiting on the setup.
  const rt::Completer<bool> setupDone = *session->setupDone;
  view().connectedIntent() = std::make_shared<const char>('x');
  // A settle after a hand-over leaves its timer running.
  partsOf(ctl).display.expect(VpnState::connecting);
  partsOf(ctl).display.handOver();
  partsOf(ctl).display.settle(VpnState::connecting, true);
  ASSERT_TRUE(partsOf(ctl).display.settling());
  partsOf(ctl).accounts.startAccountRefreshWindow();
  ASSERT_TRUE(partsOf(ctl).accounts.refreshWindowRunning());
  partsOf(ctl).accounts.refreshWhenProtected();
  ASSERT_TRUE(partsOf(ctl).accounts.protectedRefreshRunning());
  armEveryRetry(ctl);
  // Taken before the teardown and used after it: the sweep is disposed then but must not be
  // destroyed with it.
  auto* sweep = view().sweep();
  ctl.tearDown();
  // The refresh through the tunnel ends, the session's statistics stop.
  EXPECT_FALSE(partsOf(ctl).accounts.protectedRefreshRunning());
  EXPECT_FALSE(session->statsTimer);
  EXPECT_TRUE(setupDone.isCompleted());
  EXPECT_FALSE(ctl.mounted());
  EXPECT_FALSE(view().connectedIntent());
  EXPECT_EQ(engine->listeners(), 0u);
  EXPECT_TRUE(sweep->disposed());
  qb::testing::advance(io, 1h);
  EXPECT_FALSE(partsOf(ctl).display.settling());
  // The teardown cancels the settle timer without ending the expected state. Had the timer fired
  // within the hour, this would be empty.
  EXPECT_EQ(partsOf(ctl).display.expected(), VpnState::connecting) << "the settle never fired";
  expectNoRetry(ctl);  // the own-limit timer too
  EXPECT_FALSE(partsOf(ctl).accounts.refreshWindowRunning());
  EXPECT_EQ(engine->connects, 0);
  // Nothing reaches a controller that was torn down.
  const auto lines = log->lines.size();
  // Sent with no listener left, so neither the log nor the stored status may change.
  engine->emit(statusOf(VpnState::connected, "buc-1"));
  deps.loggedIn->set(true);
  settle(io);
  EXPECT_EQ(log->lines.size(), lines);
  // The view still shows the optimistic state, the engine's status is the old one.
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connecting);
  EXPECT_EQ(partsOf(ctl).display.status().state, VpnState::disconnected);
  ctl.tearDown();  // once only
  EXPECT_EQ(log->lines.size(), lines);
}

TEST_F(ControllerHarness, WithoutADirectoryTheServersAreTheTwoBuiltInOnes) {
  make();
  const auto servers = view().servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].id, "buc-1");
  EXPECT_EQ(servers[0].label, "Romania 1");
  // Compared with the build settings and not with fixed names, so the check holds whatever hosts a
  // build is given.
  EXPECT_EQ(servers[0].host, buildSettings().server1Host);
  EXPECT_EQ(servers[1].id, "buc-2");
  EXPECT_EQ(servers[1].label, "Romania 2");
  EXPECT_EQ(servers[1].host, buildSettings().server2Host);
  for (const auto& s : servers) EXPECT_EQ(s.port, 443);
}

// Works on the history controller in `deps` directly; no connection controller is built.
TEST_F(ControllerHarness, TheHistoryClearsInTheStoreAndInTheState) {
  auto& history = *deps.diagnostics;
  DiagnosticsEntry first;
  first.time = MillisTime(std::chrono::milliseconds(1'767'225'600'000));
  first.serverId = "buc-1";
  history.upsert(first);
  // The time is left as it was and only the server changes, which is why the second upsert
  // replaces the entry: one remains, with buc-2.
  first.serverId = "buc-2";
  history.upsert(first);  // the same session: replaced
  ASSERT_EQ(history.state().size(), 1u);
  EXPECT_EQ(history.state()[0].serverId, "buc-2");
  history.clear();
  EXPECT_TRUE(history.state().empty());
  EXPECT_TRUE(deps.diagnosticsStore->load().empty());
}

}  // namespace
}  // namespace qb::app::testing
