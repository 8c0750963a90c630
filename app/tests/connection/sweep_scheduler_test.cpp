#include "app/connection/sweep_scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/tests/connection/road_fixture.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

// A scheduler on the manual clock whose sweeps take `sweepTakes` and are
// recorded by the second (since the start) at which they began.
struct Schedule {
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  MillisTime start = storeWallNow();
  bool idle = true;
  bool sweepThrows = false;
  std::chrono::seconds sweepTakes{5};
  std::vector<std::int64_t> began;
  SweepScheduler scheduler{io.get_executor(), storeWallNow, [this] { return idle; },
                           [this]() -> boost::asio::awaitable<void> {
                             began.push_back(secondsNow());
                             co_await rt::sleepFor(sweepTakes);
                             if (sweepThrows) throw std::runtime_error("sweep broke");
                           },
                           30s};

  std::int64_t secondsNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(storeWallNow() - start).count();
  }
  // Moves the clock to `second` since the start, one second at a time.
  void runTo(std::int64_t second) {
    while (secondsNow() < second) qb::testing::advance(io, 1s);
  }
};

TEST(SweepScheduler, SettlesThenSweepsHourlyAndWaitsHalfAnHourAfterAFailure) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> failureAt;
    std::vector<std::int64_t> sweeps;  // within the first 8000 s
  } cases[] = {
      {"idle in the foreground", std::nullopt, {30, 3630, 7230}},
      {"a failure at once", 0, {1800, 5400}},
      {"a failure after the first sweep", 100, {30, 3630, 7230}},
      {"a failure late in the hour", 3000, {30, 4800}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Schedule s;
    s.scheduler.setForeground(true);
    EXPECT_TRUE(s.scheduler.scheduled());
    if (k.failureAt) {
      s.runTo(*k.failureAt);
      s.scheduler.connectFailed();
    }
    s.runTo(8000);
    EXPECT_EQ(s.began, k.sweeps);
    EXPECT_FALSE(s.scheduler.running());
  }
}

TEST(SweepScheduler, OnlyInTheForegroundAndIdle) {
  {
    // Going to the background cancels the armed timer; coming back settles
    // again.
    Schedule s;
    s.scheduler.setForeground(true);
    s.runTo(20);
    s.scheduler.setForeground(false);
    EXPECT_FALSE(s.scheduler.scheduled());
    s.runTo(3600);
    EXPECT_TRUE(s.began.empty());
    s.scheduler.setForeground(true);
    s.runTo(3629);
    EXPECT_TRUE(s.began.empty());
    s.runTo(3631);
    EXPECT_EQ(s.began, (std::vector<std::int64_t>{3630}));
  }
  {
    // Busy: an update cancels; idle again, the next update arms.
    Schedule s;
    s.scheduler.setForeground(true);
    s.idle = false;
    s.scheduler.update();
    EXPECT_FALSE(s.scheduler.scheduled());
    s.runTo(100);
    EXPECT_TRUE(s.began.empty());
    s.idle = true;
    s.scheduler.update();
    s.runTo(131);
    EXPECT_EQ(s.began, (std::vector<std::int64_t>{130}));
  }
  {
    // No longer idle when the timer fires: no sweep, and nothing armed.
    Schedule s;
    s.scheduler.setForeground(true);
    s.runTo(29);
    s.idle = false;
    s.runTo(4000);
    EXPECT_TRUE(s.began.empty());
    EXPECT_FALSE(s.scheduler.scheduled());
  }
}

TEST(SweepScheduler, ARunningSweepIsNeitherDoubledNorLostWhenItFails) {
  Schedule s;
  s.sweepThrows = true;
  s.sweepTakes = 600s;
  s.scheduler.setForeground(true);
  s.runTo(31);
  EXPECT_TRUE(s.scheduler.running());
  // Updates while it runs arm nothing.
  s.scheduler.update();
  s.scheduler.setForeground(false);
  s.scheduler.setForeground(true);
  EXPECT_FALSE(s.scheduler.scheduled());
  s.runTo(631);
  // The failure is swallowed and the next one is an hour after the start.
  EXPECT_FALSE(s.scheduler.running());
  EXPECT_TRUE(s.scheduler.scheduled());
  s.runTo(3631);
  EXPECT_EQ(s.began, (std::vector<std::int64_t>{30, 3630}));
}

TEST(SweepScheduler, DisposedIsFinal) {
  Schedule s;
  s.scheduler.setForeground(true);
  s.scheduler.dispose();
  EXPECT_FALSE(s.scheduler.scheduled());
  s.scheduler.update();
  s.scheduler.connectFailed();
  s.runTo(4000);
  EXPECT_TRUE(s.began.empty());
  EXPECT_FALSE(s.scheduler.scheduled());
}

// The controller makes its scheduler at the build and hands it the
// foreground flag; before the build there is nothing to tell.
class ControllerSweepTest : public ControllerHarness {};

TEST_F(ControllerSweepTest, BuildMakesTheSchedulerThatTheForegroundReaches) {
  ConnectionController c(deps);
  const ControllerTestView view(c);
  c.setForeground(true);
  EXPECT_FALSE(view.sweep());
  c.build();
  settle(io);
  ASSERT_TRUE(view.sweep());
  EXPECT_FALSE(view.sweep()->foreground());
  c.setForeground(true);
  EXPECT_TRUE(view.sweep()->foreground());
  c.tearDown();
  EXPECT_TRUE(view.sweep()->disposed());
}

// Through the controller: the scheduler starts the real sweep after the
// settle delay, and a user's connect during it stops it before its next dial.
class ControllerSweepRoadTest : public RoadTest {};

TEST_F(ControllerSweepRoadTest, AUserConnectStopsTheScheduledSweepBetweenConnects) {
  qb::testing::ScriptedConnect net;
  net.scriptOthers(qb::testing::ScriptedConnect::Answer::connect, 50ms);
  const ConnectFn inner = net.fn();
  int dials = 0;
  std::vector<rt::LoopClock::time_point> dialedAt;
  deps.route.proxyLane = nullptr;
  deps.route.endpointConnect = [&, inner](std::string host, int port, std::optional<ProxyConfig> proxy,
                                          rt::LoopClock::duration timeout) {
    dialedAt.push_back(rt::LoopClock::now());
    // The user presses connect while the sweep's first connect is on its way.
    if (++dials == 1) rt::spawn(io, controller->connect());
    return inner(std::move(host), port, std::move(proxy), timeout);
  };
  auto& c = make();
  const auto start = rt::LoopClock::now();
  c.setForeground(true);
  const ControllerTestView view(c);
  ASSERT_TRUE(view.sweep()->scheduled());
  qb::testing::advance(io, 29s);
  EXPECT_EQ(dials, 0);
  qb::testing::advance(io, 1s);
  qb::testing::advance(io, 1min);
  settle(io);
  // The sweep's one dial; the pick is scripted and dials nothing.
  ASSERT_EQ(dials, 1);
  EXPECT_EQ(dialedAt[0] - start, 30s);
  EXPECT_EQ(engine->connects, 1);
  // A session now: the scheduler has nothing armed.
  EXPECT_FALSE(view.sweep()->scheduled());
  EXPECT_FALSE(view.sweep()->running());
}

}  // namespace
}  // namespace qb::app::testing
