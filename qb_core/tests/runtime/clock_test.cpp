/*
 * Checks the clocks, timers and time-outs that the rest of the runtime waits on. Within a
 * ManualClock::Scope time is virtual: driving the loop moves it to the next timer once nothing is
 * ready, so hours pass in milliseconds. RealWork holds that jump back while another thread is
 * busy, and without a scope the same timers follow real time. The time-out tests rely on virtual
 * time to show exactly when an operation ended.
 */
#include "qb_core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <thread>

#include "qb_core/runtime/real_work.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;

TEST(ManualClock, HoursOfTimersFireInOrderInMilliseconds) {
  ManualClock::Scope manual;
  boost::asio::io_context io;
  std::vector<std::pair<int, std::chrono::nanoseconds>> fired;
  const auto start = LoopClock::now();
  const auto wallStart = Clock::wallNow();

  // The coroutine reaches its captures through the lambda object, so sleeper and all must both
  // stay alive until runFor has returned.
  auto sleeper = [&](int id, std::chrono::nanoseconds after) -> boost::asio::awaitable<void> {
    co_await sleepFor(after);
    fired.emplace_back(id, LoopClock::now() - start);
  };
  auto all = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Started in the order 3, 1, 4, 2, so the recorded order can only come from the due times. The
    // two that are 1 ms apart show that close timers are not merged.
    co_await (sleeper(3, 5h) && sleeper(1, 1s) && sleeper(4, 5h + 1ms) && sleeper(2, 30min));
  };

  const auto realStart = std::chrono::steady_clock::now();
  runFor(io, all(), 6h);
  const auto realTaken = std::chrono::steady_clock::now() - realStart;

  ASSERT_EQ(fired.size(), 4u);
  std::vector<std::pair<int, std::chrono::nanoseconds>> want = {{1, 1s}, {2, 30min}, {3, 5h}, {4, 5h + 1ms}};
  EXPECT_EQ(fired, want);
  EXPECT_LT(realTaken, 2s);
  // Time stands where the last timer fired, not at the 6 h limit of the run.
  EXPECT_EQ(Clock::wallNow() - wallStart, 5h + 1ms);
}

// A suspend of 10 min leaves the monotonic clock still, while boot and wall time move on. An
// ordinary advance then moves the monotonic clock by 1 s and adds to the boot time: 10 min + 1 s.
TEST(ManualClock, SuspendMovesWallAndBootButNotMonotonic) {
  ManualClock::Scope manual;
  auto mono = Clock::monoNow();
  auto boot = Clock::bootNow();
  auto wall = Clock::wallNow();
  ManualClock::advanceSuspended(10min);
  EXPECT_EQ(Clock::monoNow(), mono);
  EXPECT_EQ(Clock::bootNow() - boot, 10min);
  EXPECT_EQ(Clock::wallNow() - wall, 10min);
  ManualClock::advance(1s);
  EXPECT_EQ(Clock::monoNow() - mono, 1s);
  EXPECT_EQ(Clock::bootNow() - boot, 10min + 1s);
}

TEST(ManualClock, DeadlineEndsAStuckRun) {
  ManualClock::Scope manual;
  boost::asio::io_context io;
  Timer never(io, Timer::time_point::max());
  // A pending wait keeps the loop from running out of work, so only the 2 h limit can end the run.
  never.async_wait([](auto) {});
  const auto start = LoopClock::now();
  EXPECT_FALSE(qb::testing::driveUntil(
      io, [] { return false; }, 2h));
  EXPECT_GE(LoopClock::now() - start, 2h);
  // Cancelling only queues the handler. The loop has to run once more to finish it before timer
  // and loop are destroyed.
  never.cancel();
  qb::testing::settle(io);
}

TEST(ManualClock, AnIdleLoopWaitsInRealTimeWhileRealWorkIsInFlight) {
  // A thread's work that the loop waits for, beside a time-out far off: the
  // clock must not run to the time-out while the work is still going.
  ManualClock::Scope manual;
  boost::asio::io_context io;
  bool timedOut = false;
  bool answered = false;
  Timer limit(io, std::chrono::seconds(60));
  // A cancelled wait also calls this handler, with an error set, so only a real expiry counts as
  // timed out.
  limit.async_wait([&](auto error) { timedOut = !error; });
  auto busy = std::make_shared<qb::rt::RealWork>();
  std::thread worker([&io, &answered, busy]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The answer is posted before the token is released. The other way round the loop could find
    // neither work in flight nor a ready handler and jump to the 60 s timer. The flag itself is
    // set on the loop's thread.
    boost::asio::post(io, [&answered] { answered = true; });
    busy.reset();
  });
  // Drops the test's own share, so that the worker holds the last one and its reset ends the work.
  busy.reset();
  const auto start = LoopClock::now();
  EXPECT_TRUE(qb::testing::driveUntil(
      io, [&] { return answered || timedOut; }, 2min));
  worker.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(timedOut);
  EXPECT_LT(LoopClock::now() - start, std::chrono::seconds(60));
  limit.cancel();
  qb::testing::settle(io);
}

TEST(RealClock, TimersUseRealTimeWhenNotManual) {
  // The manual clock applies to the whole process, so a scope left open elsewhere would make this
  // test meaningless.
  ASSERT_FALSE(ManualClock::active());
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  runFor(io, sleepFor(20ms), 5s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  auto wallDiff = Clock::wallNow() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(wallDiff), 1s);
}

// On expiry withTimeout throws TimeoutError and tryWithTimeout returns nullopt. A value that
// arrives in time passes through both unchanged.
TEST(Timeout, ResultOrTimeoutErrorAndTheLoserIsCancelled) {
  ManualClock::Scope manual;
  boost::asio::io_context io;
  auto value = [](std::chrono::nanoseconds after) -> boost::asio::awaitable<int> {
    co_await sleepFor(after);
    co_return 7;
  };
  EXPECT_EQ(runFor(io, withTimeout(value(1s), 2s), 1h), 7);
  EXPECT_THROW(runFor(io, withTimeout(value(3s), 2s), 1h), TimeoutError);
  EXPECT_EQ(runFor(io, tryWithTimeout(value(3s), 2s), 1h), std::nullopt);
  EXPECT_EQ(runFor(io, tryWithTimeout(value(1s), 2s), 1h), 7);

  // The slow operation was cancelled, not left running: time stops at the limit.
  const auto start = LoopClock::now();
  EXPECT_THROW(runFor(io, withTimeout(sleepFor(1h), 5s), 2h), TimeoutError);
  EXPECT_EQ(LoopClock::now() - start, 5s);
}

TEST(Timeout, AFailingOperationFailsAtOnceWithItsOwnError) {
  ManualClock::Scope manual;
  boost::asio::io_context io;
  auto failing = []() -> boost::asio::awaitable<int> {
    co_await sleepFor(1s);
    throw std::logic_error("refused");
  };
  const auto start = LoopClock::now();
  EXPECT_THROW(runFor(io, withTimeout(failing(), 1h), 2h), std::logic_error);
  EXPECT_EQ(LoopClock::now() - start, 1s) << "the failure must not wait for the limit";
  // Only an expired limit becomes nullopt. An error of the operation itself is passed on here too.
  EXPECT_THROW(runFor(io, tryWithTimeout(failing(), 1h), 2h), std::logic_error);
  auto failingVoid = []() -> boost::asio::awaitable<void> {
    throw std::logic_error("refused");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen at the
    // call, before withTimeout had anything to wait for.
    co_return;
  };
  EXPECT_THROW(runFor(io, withTimeout(failingVoid(), 1h), 2h), std::logic_error);
}

}  // namespace
}  // namespace qb::rt
