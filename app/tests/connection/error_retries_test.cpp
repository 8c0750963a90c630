// The retries after engine errors on their own, over a context of the test's:
// the road they run again, the attempt check, the view and the status are
// the test's, no controller stands behind them.

#include "app/connection/error_retries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tests/connection/context_stand.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// The stand takes the controller's place: roads the retries ask for land in `roads` with their
// attempt and skip set, and what they show can be read from `view`. `status`, `current` and
// `generation` are what a timer consults when it fires, so a test can change them in between.
class ErrorRetriesTest : public ::testing::Test, public ContextStand {
 public:
  ErrorRetriesTest() {
    // A retry runs only while the engine is down; the error state is the one in which a timer may
    // act.
    status.state = VpnState::error;
    current = std::make_shared<ConnectAttempt>();
  }

  // Before the retries: their timers take the executor when made.
  ConnectionDeps testDeps() {
    ConnectionDeps d;
    d.executor = io.get_executor();
    d.log = log;
    // Wall time is kept apart from the manual clock: moving the timers forward leaves wallNow
    // where it is, so the age of a session is set by the test alone.
    d.now = [this] { return wallNow; };
    return d;
  }

  VpnStatus failed(const std::string& code) const {
    VpnStatus s;
    s.state = VpnState::error;
    s.serverId = "buc-1";
    s.errorCode = code;
    return s;
  }

  // The namespace is spelled out because the plain name would find this member and not the helper
  // that takes the log.
  bool logged(std::string_view line) const { return testing::logged(*log, line); }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  MillisTime wallNow{std::chrono::milliseconds(1'000'000)};
  ConnectionDeps deps = testDeps();
  ControllerContext ctx = context(deps);
  ErrorRetries retries{ctx};
};

TEST_F(ErrorRetriesTest, AFullServerIsRetriedOnItsScheduleForTheSameAttemptAndShown) {
  retries.onCapacity(failed("server_busy"), current, "buc-1");
  EXPECT_EQ(view.error, ConnectError::serverBusy);
  EXPECT_EQ(view.vpn.errorCode, "server_busy");
  EXPECT_EQ(retries.capacityServerId(), "buc-1");
  EXPECT_TRUE(logged("capacity: retry 1 in 3 s"));
  qb::testing::advance(io, 3s - 1ms);
  EXPECT_TRUE(roads.empty()) << "not before its delay";
  qb::testing::advance(io, 1ms);
  qb::testing::settle(io);
  ASSERT_EQ(roads.size(), 1u);
  EXPECT_EQ(roads[0].first, current);
  // An empty skip set: a full server rules out no port.
  EXPECT_TRUE(roads[0].second.empty());
  // The count is the number of retries made so far, and it stays after the retry has run, so the
  // next busy answer would move on to the 6 s delay.
  EXPECT_EQ(retries.capacityRetries(), 1);
  // A connected session starts every count anew and forgets the full server.
  retries.connected();
  EXPECT_EQ(retries.capacityRetries(), 0);
  EXPECT_FALSE(retries.capacityServerId());
}

// Each change removes one of the conditions for a retry: a free road, the same attempt, no
// disconnect since, and an engine that is not connecting.
TEST_F(ErrorRetriesTest, ATimerThatFindsTheRoadBusyOrTheAttemptLeftIsDroppedNotPostponed) {
  struct Case {
    const char* what;
    std::function<void(ErrorRetriesTest&)> change;
  } cases[] = {
      {"a road runs", [](ErrorRetriesTest& t) { t.view = t.view.copyWith({.busy = true}); }},
      {"another attempt", [](ErrorRetriesTest& t) { t.current = std::make_shared<ConnectAttempt>(); }},
      {"a disconnect", [](ErrorRetriesTest& t) { ++t.generation; }},
      {"the engine connects again", [](ErrorRetriesTest& t) { t.status.state = VpnState::connecting; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the case before changed. The cancel also clears the count, so each case waits 1
    // s again instead of climbing the schedule.
    view = {};
    status.state = VpnState::error;
    current = std::make_shared<ConnectAttempt>();
    retries.cancelRetries();
    retries.onInstantDrop(current);
    // Proves that the timer was set, so the empty `roads` below is due to the change and not to a
    // retry that never started.
    ASSERT_TRUE(retries.dropRetryRunning());
    c.change(*this);
    qb::testing::advance(io, 1min);
    // The list is not cleared between cases, so it has to stay empty through the whole table.
    EXPECT_TRUE(roads.empty());
    EXPECT_FALSE(retries.dropRetryRunning());
  }
}

// A session counts as recent from 0 up to and including 300 s. At 301 s it is too old, and a
// negative age, from a clock set back, does not count either.
TEST_F(ErrorRetriesTest, TheSessionsLimitIsRetriedOnlyRightAfterThisDevicesOwnSession) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> connectedAgo;
    bool retried;
  } cases[] = {
      {"no session of this run", std::nullopt, false},
      {"a session a minute ago", 60s, true},
      {"at the window's edge", 300s, true},
      {"past the window", 301s, false},
      {"a session in the future (the wall clock went back)", -1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log->lines.clear();
    retries.cancelOwnLimitRetry();
    if (!c.connectedAgo) {
      // A separate object that has never seen a connection, so the case does not depend on its
      // place in the table: sawConnected() on the shared one would be remembered.
      ErrorRetries fresh{ctx};
      fresh.onSessionsLimit(failed("sessions_limit"), current);
      EXPECT_FALSE(fresh.ownLimitRetryRunning());
      EXPECT_TRUE(logged("sessions limit reached: stopping, no retry"));
      continue;
    }
    // For -1 s the subtraction gives a time one second after wallNow, which is how the session
    // ends up in the future.
    retries.sawConnected(wallNow - *c.connectedAgo);
    retries.onSessionsLimit(failed("sessions_limit"), current);
    EXPECT_EQ(view.error, ConnectError::sessionsLimit);
    // The timer and the two log lines must agree: exactly one of the lines is written, and a timer
    // runs only with the first.
    EXPECT_EQ(retries.ownLimitRetryRunning(), c.retried);
    EXPECT_EQ(logged("sessions limit right after this device's own session: retry 1 in 10 s"), c.retried);
    EXPECT_EQ(logged("sessions limit reached: stopping, no retry"), !c.retried);
  }
}

// Scheduling stores only the attempt and the ports to skip, with no timer; nothing happens until
// runPortRetry() is called. That call empties the store first and then decides whether the road
// may run.
TEST_F(ErrorRetriesTest, ThePortRetryIsTakenOnceAndRunsOnlyForAnAttemptThatMayAct) {
  retries.schedulePortRetry(current, RouteSet{FailedRoute{443}});
  ASSERT_TRUE(retries.pendingPorts());
  qb::testing::runFor(io, retries.runPortRetry(), 1s);
  ASSERT_EQ(roads.size(), 1u);
  EXPECT_EQ(roads[0].second, (RouteSet{FailedRoute{443}}));
  EXPECT_TRUE(logged("retrying on another port (skipping {443})"));
  EXPECT_FALSE(retries.pendingPorts());
  // A second call finds nothing stored and returns without a road, so one failure cannot lead to
  // two retries.
  qb::testing::runFor(io, retries.runPortRetry(), 1s);
  EXPECT_EQ(roads.size(), 1u) << "taken once";

  // This attempt is not the current one, so the stored retry is thrown away and cannot run later
  // for someone else's attempt.
  retries.schedulePortRetry(std::make_shared<ConnectAttempt>(), RouteSet{});
  qb::testing::runFor(io, retries.runPortRetry(), 1s);
  EXPECT_EQ(roads.size(), 1u) << "an attempt that may no longer act";
  EXPECT_FALSE(retries.pendingPorts()) << "taken whether it runs or not";
}

}  // namespace
}  // namespace qb::app::testing
