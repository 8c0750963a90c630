/*
 * Checks the abort token and the bare start and stop behaviour of AutoExperimentDriver, using a
 * run that does nothing but wait to be aborted. The clock is manual: schedule sets a delay, settle
 * lets ready coroutines go on, and advance moves the time to the moment the run begins. From then
 * on stop, abortIfRunning or a reconnecting status raises the run's token, and the run ends at the
 * next settle. The fixture counts starts and ends, so a second start or end would show.
 */
#include "qb_core/experiment/auto_experiment_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qb_core/experiment/experiment_abort.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

class ExperimentDriverTest : public ::testing::Test {
 protected:
  // A run that waits for its abort and counts how it ended.
  AutoExperimentDriver::Run run() {
    return [this](ExperimentAbort abort) -> boost::asio::awaitable<void> {
      ++started;
      co_await abort.wait();
      ++ended;
    };
  }
  VpnStatus status(VpnState state) {
    VpnStatus s;
    s.state = state;
    return s;
  }

  // Declared ahead of io so that the manual clock is installed before the io_context is built and
  // is removed after it is gone.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  int started = 0;
  int ended = 0;
};

TEST_F(ExperimentDriverTest, AbortIsOneShotAndWakesWaitersLater) {
  ExperimentAbort token;
  bool woke = false;
  rt::spawn(io, [token, &woke]() -> boost::asio::awaitable<void> {
    co_await token.wait();
    woke = true;
  });
  settle(io);
  EXPECT_FALSE(token.aborted());

  // Copies share one state, so aborting this copy must show in token and wake the coroutine that
  // holds a third copy.
  ExperimentAbort shared = token;  // a handle to the same token
  shared.abort();
  EXPECT_TRUE(token.aborted());
  EXPECT_FALSE(woke) << "waiters wake after the call, not inside it";
  token.abort();
  settle(io);
  EXPECT_TRUE(woke);

  // A wait begun after the abort is satisfied at once.
  bool late = false;
  rt::spawn(io, [token, &late]() -> boost::asio::awaitable<void> {
    co_await token.wait();
    late = true;
  });
  settle(io);
  EXPECT_TRUE(late);

  PlanSpeedCancel cancel;
  cancel.abort();
  cancel.abort();
  EXPECT_TRUE(cancel.aborted());
}

TEST_F(ExperimentDriverTest, StopBeforeAnythingIsSafeAndFinal) {
  AutoExperimentDriver driver(io.get_executor(), run());
  driver.stop();
  driver.stop();
  driver.abortIfRunning();
  driver.onStatus(status(VpnState::disconnected));
  EXPECT_TRUE(driver.stopped());
  driver.schedule(1s);
  settle(io);  // the timer's coroutine starts
  EXPECT_FALSE(driver.holdsIntent());
  // Ten seconds is well past the one-second delay, so a timer set after stop would have fired by
  // now.
  qb::testing::advance(io, 10s);
  EXPECT_EQ(started, 0);
}

TEST_F(ExperimentDriverTest, StopDuringTheDelayCancelsTheRun) {
  AutoExperimentDriver driver(io.get_executor(), run());
  driver.schedule(15s);
  settle(io);  // the timer's coroutine starts
  qb::testing::advance(io, 5s);
  driver.stop();
  // The clock reaches 25 s, beyond the 15 s at which the run was due.
  qb::testing::advance(io, 20s);
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(driver.running());
}

TEST_F(ExperimentDriverTest, StopDuringARunRaisesItsToken) {
  AutoExperimentDriver driver(io.get_executor(), run());
  driver.schedule(15s);
  settle(io);  // the timer's coroutine starts
  qb::testing::advance(io, 15s);
  ASSERT_TRUE(driver.running());
  // Taken before stop, so the token can still be examined whatever the driver does with its own
  // handle.
  std::optional<ExperimentAbort> token = driver.currentAbort();
  ASSERT_TRUE(token);
  driver.stop();
  EXPECT_TRUE(token->aborted());
  driver.stop();
  // stop raises the token at once, but the run gets to count its end when the loop goes on.
  settle(io);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(driver.running());
}

TEST_F(ExperimentDriverTest, StatusAndOtherTestsAbortTheRunOnce) {
  AutoExperimentDriver driver(io.get_executor(), run());
  driver.abortIfRunning();  // nothing runs yet
  driver.schedule(1s);
  settle(io);                                       // the timer's coroutine starts
  driver.onStatus(status(VpnState::disconnected));  // no run yet: nothing to raise
  qb::testing::advance(io, 1s);
  ASSERT_TRUE(driver.running());
  std::optional<ExperimentAbort> token = driver.currentAbort();

  // A connected status must leave the run alone; the change to reconnecting is what raises the
  // token.
  driver.onStatus(status(VpnState::connected));
  EXPECT_FALSE(token->aborted());
  driver.onStatus(status(VpnState::reconnecting));
  EXPECT_TRUE(token->aborted());
  driver.stop();  // after the abort: nothing more happens
  driver.abortIfRunning();
  settle(io);
  EXPECT_EQ(ended, 1);

  // The second driver uses the same fixture counters, so its end brings the total to 2.
  AutoExperimentDriver other(io.get_executor(), run());
  other.schedule(1s);
  settle(io);  // the timer's coroutine starts
  qb::testing::advance(io, 1s);
  std::optional<ExperimentAbort> second = other.currentAbort();
  other.abortIfRunning();
  EXPECT_TRUE(second->aborted());
  settle(io);
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(other.holdsIntent());
}

}  // namespace
}  // namespace qb
