/*
 * Runs whole Automatic plan sessions through the engine, from connectPlan to a stop or an error,
 * and checks statuses, events, warnings and journal entries. Most tests use PlanRig, which joins
 * the engine harness to a scripted walk: the script decides how walks and attempts end, and the
 * harness records what the engine publishes. A run first walks the plan; after a lost tunnel it
 * tries the same target again, and then replays the plan with growing delays. A first walk that
 * fails ends the run with an error, whereas a failed replay is followed by another one. Time
 * passes only as the tests drive the loop.
 */
#include "helper/engine/plan/plan_run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/testing/engine_harness.hpp"
#include "helper/testing/scripted_plan_walk.hpp"
#include "helper/tests/unit/engine/plan/plan_test_plans.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using L = AutoLane;
using S = VpnState;

// The engine on the manual clock with a scripted walk; the dials of the
// plans below resolve.
struct PlanRig {
  // The first walk connects the plan's first target, unless a test says otherwise.
  PlanRig() {
    // Tests that need another first walk assign `walks` anew, which drops this entry, and must do
    // so before connect.
    script->walks.push_back(PlanWalkScript::connect());
    h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};
    h.resolver->answers["buc-2.quillbarrow.net"] = {"198.51.100.8"};
  }

  // Starts `request` as a plan connect and returns its intent.
  AutoIntent connect(ConnectRequest request) {
    // Set before the engine runs, so that statuses emitted during connectPlan itself count for the
    // next reach.
    mark();
    return h.run(h.engine->connectPlan(std::move(request), std::string("uid:1000")));
  }
  // Statuses from now on count for `reach`.
  void mark() { _from = h.emitted.size(); }
  // Drives the loop until a status since the mark (or the last status
  // reached) has `state`.
  bool reach(S state, rt::LoopClock::duration deadline = 5min) {
    // Stays empty on a timeout; the mark then does not move.
    std::optional<std::size_t> at;
    const bool found = qb::testing::driveUntil(
        h.io(),
        [&] {
          // Searches all statuses since the mark and not just the newest, because several can be
          // emitted between two checks and a short-lived state would be missed.
          for (std::size_t i = _from; i < h.emitted.size(); ++i)
            if (h.emitted[i].state == state) {
              at = i;
              return true;
            }
          return false;
        },
        deadline);
    // Moves the mark past the match, so the next reach needs a later status. After a loss,
    // reach(reconnecting) followed by reach(connected) therefore waits for the new connection and
    // is not satisfied by the first one.
    if (at) _from = *at + 1;
    return found;
  }
  // The last Automatic event published, if any.
  std::optional<AutoEvent> lastEvent() const { return h.engine->currentStatus().autoEvent; }
  // The warnings that start with `prefix`.
  std::vector<std::string> warnings(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& t : h.log.texts(LogLevel::warn))
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    return out;
  }
  // Lets `d` pass on the loop, timer by timer.
  void pass(rt::LoopClock::duration d) {
    // The condition is never met, so the loop is driven until the whole time has passed, and the
    // result has no meaning.
    qb::testing::driveUntil(
        h.io(), [] { return false; }, d);
  }
  // Unlike reach, this looks at any condition and leaves the mark alone. The longer default
  // deadline covers a series of replay delays, which exceeds 5 minutes.
  bool waitFor(const std::function<bool()>& done, rt::LoopClock::duration deadline = 30min) {
    return qb::testing::driveUntil(h.io(), done, deadline);
  }

  // Must stay declared before `h`: members are built in this order, and the callback handed to `h`
  // reads `script`.
  std::shared_ptr<PlanWalkScript> script = std::make_shared<PlanWalkScript>();
  EngineHarness h{[this](EngineDeps& deps) { deps.planWalk = script->factory(); }};

 private:
  // Index into h.emitted of the first status that reach has not used yet.
  std::size_t _from = 0;
};

// One stage with two targets. The constructor of PlanRig gives addresses for both host names.
AutoPlanV1 prunTcpPlan() {
  return testPlanOf({testPlanStage(
      "s1", L::tcpPrimary,
      {testPlanTarget("buc-1", "buc-1.quillbarrow.net"), testPlanTarget("buc-2", "buc-2.quillbarrow.net")})});
}

TEST(PlanRun, TheFirstStatusShowsThePlansFirstTargetEvenWhenItsStageIsSkipped) {
  PlanRig rig;
  // Without transport selection neither stage can run.
  rig.script->walks = {PlanWalkScript::fail()};
  rig.connect(
      testPlanRequest(testPlanOf({testPlanStageOn(L::restrictedDns, "dns-1", "dns-1.quillbarrow.net"),
                                  testPlanStageOn(L::restrictedIcmp, "icmp-1", "icmp-1.quillbarrow.net")})));
  ASSERT_TRUE(rig.reach(S::error));
  ASSERT_FALSE(rig.h.emitted.empty());
  EXPECT_EQ(rig.h.emitted.front().state, S::connecting);
  // The first target of the plan is shown before it is known whether its stage can run.
  EXPECT_EQ(rig.h.emitted.front().serverId, std::optional<std::string>("dns-1"));
  // Only the names of stages that can run are looked up.
  EXPECT_TRUE(rig.h.resolver->asked.empty());
  EXPECT_EQ(rig.script->replays, std::vector<bool>{false});
}

TEST(PlanRun, AConnectedStepPublishesItsEventAndEveryConnectedPeriodIsJournaled) {
  PlanRig rig;
  const AutoIntent intent = rig.connect(testPlanRequest(prunTcpPlan()));
  ASSERT_TRUE(rig.reach(S::connected));
  ASSERT_TRUE(rig.lastEvent());
  // The plan counts as ended once a target connects, even though the session goes on; the outcome
  // tells success from failure.
  EXPECT_EQ(rig.lastEvent()->kind, "planEnded");
  EXPECT_EQ(rig.lastEvent()->outcome, std::optional<std::string>("connected"));
  EXPECT_EQ(rig.lastEvent()->envelope.intent, intent);
  EXPECT_EQ(rig.lastEvent()->envelope.attemptId, std::optional<std::string>("a1"));
  EXPECT_EQ(rig.h.engine->currentStatus().serverId, std::optional<std::string>("buc-1"));
  EXPECT_TRUE(rig.h.engine->statusMap(rig.h.engine->currentStatus()).contains("auto"));
  EXPECT_TRUE(rig.h.engine->hostIntent().active);
  EXPECT_EQ(rig.h.engine->hostIntent().planId, std::optional<std::string>(kTestPlanId));

  // Up for a minute, then lost: the same target is tried once more at once,
  // briefly, and comes up again.
  rig.pass(60s);
  rig.h.backend->drop(1);
  ASSERT_TRUE(rig.reach(S::reconnecting, 30s));
  ASSERT_TRUE(rig.reach(S::connected, 30s));
  // One attempt outside a walk, with a window of 10'000 ms.
  ASSERT_EQ(rig.script->attemptWindows, std::vector<std::int64_t>{10'000});
  const PlanStep& again = *rig.script->attemptSteps[0];
  EXPECT_EQ(again.attempt.target.serverId, "buc-1");
  // The window and the stage end together, so the re-attempt has no stage time left after it for
  // another target.
  EXPECT_EQ(again.windowEndMs, again.stageEndMs);
  EXPECT_FALSE(again.answerWindowMs);
  EXPECT_EQ(rig.lastEvent()->envelope.attemptId, std::optional<std::string>("a2"));
  // Still just the first walk: the tunnel came back through the re-attempt, so no replay was
  // needed.
  EXPECT_EQ(rig.script->replays, std::vector<bool>{false});
  EXPECT_FALSE(rig.warnings("plan tunnel lost: ").empty());

  rig.pass(5s);
  // Ends the second connected period, which is what completes its journal entry.
  rig.h.run(rig.h.engine->stop());
  EXPECT_EQ(rig.h.emitted.back().state, S::disconnected);
  const auto& entries = rig.h.view().journal().entries();
  // One entry for each connected period, the one before the loss and the one the stop ended.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].observation.attemptId, std::optional<std::string>("a1"));
  EXPECT_GE(entries[0].observation.stableMs.value_or(0), 60'000);
  EXPECT_EQ(entries[0].observation.reconnects, std::optional<std::int64_t>(0));
  EXPECT_EQ(entries[1].observation.attemptId, std::optional<std::string>("a2"));
  // Counts the reconnects of the run up to this period: 0 for the first, 1 after the loss.
  EXPECT_EQ(entries[1].observation.reconnects, std::optional<std::int64_t>(1));
  // A stop by the user is not an error of the session.
  EXPECT_FALSE(entries[1].observation.errorCode);
  // The identity given to connectPlan is carried over to entries written after a reconnect.
  EXPECT_EQ(entries[1].owner, std::optional<std::string>("uid:1000"));
}

// The supervision of an Automatic session watches the route its attempt
// found: a changed network is noticed, pinned over and the session
// reconnected, as in a plain session.
TEST(PlanRun, ANetworkChangeDuringAnAutomaticSessionIsNoticedAndPinnedOver) {
  // The harness is used directly, so its walk is not replaced by the script, and the host names
  // must be answered here.
  EngineHarness h;
  h.resolver->answers["buc-1.quillbarrow.net"] = {"198.51.100.7"};
  h.resolver->answers["buc-2.quillbarrow.net"] = {"198.51.100.8"};
  h.run(h.engine->connectPlan(testPlanRequest(prunTcpPlan()), std::string("uid:1000")));
  ASSERT_TRUE(h.runUntil(S::connected));
  // The session stays up while the route is unchanged, so the reconnect below can be put down to
  // the new route.
  h.advance(3s);
  ASSERT_EQ(h.emitted.back().state, S::connected);
  // Taken before the change, so that only route pinning done after it counts.
  const int pins = h.network->calls("pinHostRoutes");

  h.network->route = PhysicalRoute{"192.0.2.254", "eth0", "192.0.2.10"};
  ASSERT_TRUE(h.runUntil(S::reconnecting, 30s));
  EXPECT_TRUE(h.log.hasPrefix(LogLevel::info, "network changed: "));
  EXPECT_TRUE(h.log.has(LogLevel::warn, "plan tunnel lost: network changed"));
  EXPECT_GT(h.network->calls("pinHostRoutes"), pins);
  ASSERT_TRUE(h.runUntil(S::connected, 30s));
  h.run(h.engine->stop());
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_TRUE(h.network->clean());
}

TEST(PlanRun, ReplayBackoffStopsGrowingAfterEightAndACutWaitStartsItAgain) {
  // The counter that sets the delay grows up to 8 and then stays there: 7 gives 8, and 8 gives 8
  // again.
  EXPECT_EQ(nextPlanReplayCount(0), 1);
  EXPECT_EQ(nextPlanReplayCount(7), 8);
  EXPECT_EQ(nextPlanReplayCount(8), 8);

  PlanRig rig;
  rig.connect(testPlanRequest(prunTcpPlan()));
  ASSERT_TRUE(rig.reach(S::connected));
  // From now on nothing comes up: the re-attempt and every replay fail.
  rig.script->attempts = {PlanWalkScript::answer(AttemptResult::failed("server_unreachable", "no route"))};
  rig.h.backend->drop(1);
  const std::string line = "plan replay found no route (server_unreachable): next replay in ";
  // The tenth line appears after nine waits, together 391.5 s. That is more than the 5 minutes
  // reach allows by default and well within the 30 minutes here.
  ASSERT_TRUE(rig.waitFor([&] { return rig.warnings(line).size() >= 10; }));
  // The delay doubles from 0.9 s to 115.2 s over eight replays. The ninth would be 230.4 s but is
  // held at 162.0 s, and the tenth is the same.
  const std::vector<std::string> delays = {"0.9",  "1.8",  "3.6",   "7.2",   "14.4",
                                           "28.8", "57.6", "115.2", "162.0", "162.0"};
  const auto seen = rig.warnings(line);
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(seen[i], line + delays[i] + " s") << i;
  // The first replay after the loss ran at once; all replays after it too.
  ASSERT_GE(rig.script->replays.size(), 10u);
  // The entry at index 0 is the walk of the initial connect, which is not a replay.
  EXPECT_FALSE(rig.script->replays[0]);
  EXPECT_TRUE(
      std::all_of(rig.script->replays.begin() + 1, rig.script->replays.end(), [](bool r) { return r; }));
  // Failed replays are not published as an error; the client keeps seeing a reconnecting session.
  EXPECT_EQ(rig.h.emitted.back().state, S::reconnecting);

  // The network changes during the wait: the next delay is the shortest again.
  rig.pass(5s);
  // Set while the 162 s wait is running, with about 157 s of it left.
  rig.h.network->route = PhysicalRoute{"192.0.2.254", "eth0", "192.0.2.10"};
  // The deadline of 30 s is shorter than the rest of the wait, so an eleventh line within it
  // proves that the wait was cut short.
  ASSERT_TRUE(rig.waitFor([&] { return rig.warnings(line).size() >= 11; }, 30s));
  EXPECT_EQ(rig.warnings(line).back(), line + "0.9 s");
  rig.h.run(rig.h.engine->stop());
}

TEST(PlanRun, AStopDuringABackoffEndsTheRunWithoutResultAndWithoutAnotherEvent) {
  PlanRig rig;
  rig.connect(testPlanRequest(prunTcpPlan()));
  ASSERT_TRUE(rig.reach(S::connected));
  rig.script->attempts = {PlanWalkScript::answer(AttemptResult::failed("server_unreachable", "no route"))};
  rig.h.backend->drop(1);
  // Three lines mean that the run is now inside a backoff wait, which is where the stop has to
  // take effect.
  ASSERT_TRUE(rig.waitFor([&] { return rig.warnings("plan replay found no route").size() >= 3; }));
  // Both counts are taken before the stop, so anything added later was caused by it or came after
  // it.
  const std::size_t walks = rig.script->replays.size();
  const std::size_t before = rig.h.emitted.size();

  const AutoIntent stop = rig.h.run(rig.h.engine->stop());
  // Far longer than the longest delay of 162 s: a replay that survived the stop would run in this
  // time and change the count.
  rig.pass(10min);
  // The connect took number 1, and the stop takes the next one.
  EXPECT_EQ(stop.seq, 2);
  EXPECT_EQ(rig.h.emitted.back().state, S::disconnected);
  const std::vector<S> states = rig.h.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), S::error), 0);
  EXPECT_EQ(rig.script->replays.size(), walks);
  // Statuses may still follow the stop, but none of them may carry an Automatic event.
  for (std::size_t i = before; i < rig.h.emitted.size(); ++i)
    EXPECT_FALSE(rig.h.emitted[i].autoEvent) << rig.h.emitted[i].toString();
  EXPECT_FALSE(rig.h.engine->hostIntent().active);
}

TEST(PlanRun, TheIntentIsInactiveAsSoonAsAStopOrAnotherConnectArrives) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<void>(TunnelEngine&)> next;
  };
  const Case cases[] = {
      {"stop", [](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }},
      {"connect",
       [](TunnelEngine& e) -> boost::asio::awaitable<void> {
         // A plain connect without an owner, so the new intent has no plan.
         co_await e.connect(EngineHarness::request(), std::nullopt, false);
       }},
  };
  for (const auto& c : cases) {
    PlanRig rig;
    const AutoIntent intent = rig.connect(testPlanRequest(prunTcpPlan()));
    ASSERT_TRUE(rig.reach(S::connected)) << c.name;
    ASSERT_TRUE(rig.h.engine->hostIntent().active);
    // The old session's teardown holds on its route removal.
    rig.h.network->hang("unpinHostRoutes");
    // Started without waiting for its end, because it cannot finish while the route removal hangs.
    rig.h.start(c.next(*rig.h.engine));
    rig.h.settle();
    // Confirms that the teardown is still pending; otherwise the checks below would only show the
    // state after it.
    ASSERT_TRUE(rig.h.view().session()) << c.name;
    const AutoHostIntent now = rig.h.engine->hostIntent();
    EXPECT_FALSE(now.active) << c.name;
    // The new request gets its sequence number on arrival and not after the old session is gone;
    // the epoch stays the same.
    EXPECT_EQ(now.intent, (AutoIntent{intent.hostEpoch, intent.seq + 1})) << c.name;
    EXPECT_FALSE(now.planId) << c.name;
    // Before the teardown is released, so that only the connected status of the new session can
    // satisfy reach.
    rig.mark();
    rig.h.network->heal("unpinHostRoutes");
    // The stop has no session to follow; only the connect must still come up once the teardown is
    // released.
    if (std::string(c.name) == "connect") {
      ASSERT_TRUE(rig.reach(S::connected)) << c.name;
    }
    rig.h.run(rig.h.engine->stop());
  }
}

// How each way of ending a plan run reaches the client: the last event and
// the error status.
TEST(PlanRun, FailuresEndTheRunWithTheirEventAndResult) {
  struct Case {
    const char* name;
    // Changes the rig or the request before the connect; empty when the plan is to connect
    // normally.
    std::function<void(PlanRig&, ConnectRequest&)> setUp;
    // Runs after the plan connected; empty: the run ends before it connects.
    std::function<void(PlanRig&)> afterConnected;
    std::string outcome;
    std::string code;
    // Left empty where the text is not checked.
    std::string message;
  };
  // Failures while the run is being prepared mostly end as "exhausted", but a client that cannot
  // verify server names is "terminal". After the plan has connected, a drop with 150 is terminal
  // too, whereas a drop with 1 leads to the re-attempt, whose rejection then ends the run.
  const Case cases[] = {
      {"proxy host unresolved",
       [](PlanRig&, ConnectRequest& r) { r.proxy = ProxyConfig("proxy.example.net", 3128); },
       {},
       "exhausted",
       "proxy_failed",
       "proxy host cannot be resolved"},
      {"VPN client missing",
       [](PlanRig& rig, ConnectRequest&) { rig.h.backend->prepareError = "vpnclient: no such file"; },
       {},
       "exhausted",
       "engine_missing",
       "vpnclient: no such file"},
      {"kill switch not applied",
       [](PlanRig& rig, ConnectRequest& r) {
         // Both lines are needed: the request must ask for the kill switch, or its failure to
         // apply would not matter.
         r.killSwitch = true;
         rig.h.killSwitch->failApply();
       },
       {},
       "exhausted",
       "internal",
       ""},
      {"client cannot verify server names",
       [](PlanRig& rig, ConnectRequest&) { rig.h.backend->build.serverName = false; },
       {},
       "terminal",
       "internal",
       ""},
      {"server ended the session",
       {},
       [](PlanRig& rig) { rig.h.backend->drop(150); },
       "terminal",
       "remote_disconnect",
       "Disconnected remotely"},
      {"re-attempt rejected",
       {},
       [](PlanRig& rig) {
         // Set before the drop, so the re-attempt finds it. A rejected attempt ends the run, in
         // contrast to a failed one, after which the replays begin.
         rig.script->attempts = {
             PlanWalkScript::answer(AttemptResult::rejected("auth_failed", "login refused"))};
         rig.h.backend->drop(1);
       },
       "terminal",
       "auth_failed",
       "login refused"},
  };
  for (const auto& c : cases) {
    PlanRig rig;
    ConnectRequest request = testPlanRequest(prunTcpPlan());
    // An empty std::function must not be called, as that throws; the same holds for
    // afterConnected.
    if (c.setUp) c.setUp(rig, request);
    rig.connect(std::move(request));
    if (c.afterConnected) {
      ASSERT_TRUE(rig.reach(S::connected)) << c.name;
      c.afterConnected(rig);
    }
    ASSERT_TRUE(rig.reach(S::error)) << c.name;
    const VpnStatus& end = rig.h.engine->currentStatus();
    EXPECT_EQ(end.errorCode, std::optional<std::string>(c.code)) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(end.errorMessage, std::optional<std::string>(c.message)) << c.name;
    }
    // The event and the status have to agree on the error code, since a client may read either of
    // them.
    ASSERT_TRUE(end.autoEvent) << c.name;
    EXPECT_EQ(end.autoEvent->kind, "planEnded") << c.name;
    EXPECT_EQ(end.autoEvent->outcome, std::optional<std::string>(c.outcome)) << c.name;
    EXPECT_EQ(end.autoEvent->errorCode, std::optional<std::string>(c.code)) << c.name;
    rig.h.takeViolations();
  }
}

TEST(PlanRun, ACleanupThatFailedKeepsTheBlockAndSaysCleanupPending) {
  PlanRig rig;
  rig.connect(testPlanRequest(prunTcpPlan(), true));
  ASSERT_TRUE(rig.reach(S::connected));
  // The block is already held while connected, so the checks after the error show that it was kept
  // and not newly applied.
  EXPECT_EQ(rig.lastEvent()->envelope.protection, AutoProtection::held);
  rig.script->attempts = {[](PlanWalkScript::Env& env, std::shared_ptr<PlanStep>,
                             std::int64_t) -> boost::asio::awaitable<AttemptResult> {
    // The flag on the run is what makes the outcome "cleanup_pending"; a rejection without it ends
    // as "terminal", as the table above shows for auth_failed.
    env.run.cleanupPending = true;
    co_return AttemptResult::rejected("internal", "the last attempt could not be cleaned up");
  }};
  rig.h.backend->drop(1);
  ASSERT_TRUE(rig.reach(S::error));
  EXPECT_EQ(rig.lastEvent()->outcome, std::optional<std::string>("cleanup_pending"));
  EXPECT_EQ(rig.h.engine->currentStatus().errorCode, std::optional<std::string>("internal"));
  // The run is over, but traffic stays blocked until the disconnect below.
  EXPECT_TRUE(rig.h.killSwitch->blocking());
  EXPECT_TRUE(rig.h.view().killSwitch().held());
  // An explicit disconnect releases the block that the failed run left in place.
  rig.h.run(rig.h.engine->disconnect());
  EXPECT_FALSE(rig.h.killSwitch->blocking());
}

TEST(PlanRun, AVpnClientSlowerThanTheFirstStageBudgetDoesNotHoldTheWalk) {
  PlanRig rig;
  // Longer than the stage budget of 5000 ms below and than the 10 s this test allows in total.
  rig.h.backend->prepareDelay = 20s;
  AutoPlanV1 plan = testPlanOf(
      {testPlanStage("s1", L::tcpPrimary, {testPlanTarget("buc-1", "buc-1.quillbarrow.net")}, 5000)});
  rig.script->walks = {PlanWalkScript::fail()};
  // Read from the loop's clock, as the deadlines are, and not from real time.
  const auto start = rt::LoopClock::now();
  rig.connect(testPlanRequest(plan));
  ASSERT_TRUE(rig.reach(S::error));
  // If the walk waited for the client, the error could not come before 20 s.
  EXPECT_LT(rt::LoopClock::now() - start, 10s);
  EXPECT_TRUE(
      rig.h.log.has(LogLevel::warn, "vpnclient not ready yet; the attempts wait within their windows"));
  // The walk was called although the client was not ready, and its failure ended the run without a
  // replay.
  EXPECT_EQ(rig.script->replays, std::vector<bool>{false});
}

}  // namespace
}  // namespace qb::helper
