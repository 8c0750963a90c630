/*
 * Races operations against a cancel token: when the token wins, the caller gets an empty answer at
 * once while the operation goes on alone. The helpers supply operations that ignore cancellation
 * and end with a value or an error, timed by a manual clock. Failures that come after the caller
 * has left land in `late`, or in the unhandled-error sink when no callback is given. The tests
 * therefore run the loop a second time after each race, so that the abandoned operation can reach
 * its end.
 */
#include "qb_core/runtime/or_cancel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

class OrCancel : public ::testing::Test {
 protected:
  ManualClock::Scope manual;
  asio::io_context io;
  CancelToken token;
  std::vector<std::string> late;
  LateError lateError = [this](std::exception_ptr e) { late.push_back(errorText(e)); };

  void cancelAfter(LoopClock::duration d) {
    // The token is captured by copy, yet cancelling the copy cancels the fixture's token, since
    // copies share one state.
    spawn(io, [d, t = token]() mutable -> asio::awaitable<void> {
      co_await sleepFor(d);
      t.cancel();
    });
  }
};

// An operation that cannot be cancelled part-way: it swallows every
// cancellation of its waits and sleeps on to its end.
asio::awaitable<void> stubbornSleep(LoopClock::duration d) {
  // The end is fixed once, so a wait cut short is followed by one for the time left and not for
  // the whole duration.
  const auto end = LoopClock::now() + d;
  while (LoopClock::now() < end) {
    try {
      co_await sleepFor(end - LoopClock::now());
    } catch (const boost::system::system_error&) {
    }
  }
}

asio::awaitable<int> valueAfter(LoopClock::duration d, int v, bool* ended = nullptr) {
  co_await stubbornSleep(d);
  // Set only after the whole sleep, so false means the operation was not started or is still
  // running.
  if (ended) *ended = true;
  co_return v;
}

asio::awaitable<int> failAfter(LoopClock::duration d, std::string what) {
  co_await stubbornSleep(d);
  throw std::runtime_error(what);
}

TEST_F(OrCancel, AnOperationThatEndsFirstGivesItsOwnResultOrError) {
  // One hour lies far beyond the 2s, 2s and 1s of the three races, so the token stays uncancelled
  // throughout.
  cancelAfter(1h);
  EXPECT_EQ(runFor(io, orCancel(valueAfter(2s, 7), token, lateError), 10s), std::optional<int>(7));
  EXPECT_THROW(runFor(io, orCancel(failAfter(2s, "refused"), token, lateError), 10s), std::runtime_error);
  EXPECT_TRUE(runFor(io, orCancel(stubbornSleep(1s), token, lateError), 10s)) << "void: true when it ended";
  EXPECT_TRUE(late.empty());
}

TEST_F(OrCancel, TheTokenAnswersNoneAtOnceWhileTheOperationRunsToItsEnd) {
  bool ended = false;
  cancelAfter(3s);
  const auto start = LoopClock::now();
  // The 2h limit is longer than the operation's 1h, so a race that wrongly waited for the
  // operation would show as 1h on the clock below.
  EXPECT_EQ(runFor(io, orCancel(valueAfter(1h, 7, &ended), token, lateError), 2h), std::nullopt);
  EXPECT_EQ(LoopClock::now() - start, 3s) << "no wait for an operation that ignores cancellation";
  EXPECT_FALSE(ended);

  // Moves the clock from 3s to past the operation's end at 1h, where it returns 7 to nobody.
  runFor(io, sleepFor(2h), 3h);
  EXPECT_TRUE(ended) << "the raced operation was not cut short";
  EXPECT_TRUE(late.empty()) << "a late value is no error";
}

TEST_F(OrCancel, ALateFailureIsReportedNotLost) {
  cancelAfter(1s);
  EXPECT_EQ(runFor(io, orCancel(failAfter(5s, "vpncmd hung up"), token, lateError), 1h), std::nullopt);
  EXPECT_TRUE(late.empty());
  // The token fired at 1s and the failure comes at 5s, so the callback can be seen only after the
  // loop has run on.
  runFor(io, sleepFor(10s), 1h);
  EXPECT_EQ(late, std::vector<std::string>{"vpncmd hung up"});

  // Without a callback the late failure reaches the unhandled-error report.
  std::vector<std::string> unhandled;
  setUnhandledErrorSink([&](std::string_view l) { unhandled.emplace_back(l); });
  CancelToken other;
  spawn(io, [other]() mutable -> asio::awaitable<void> {
    co_await sleepFor(1s);
    other.cancel();
  });
  EXPECT_FALSE(runFor(io, orCancel(failAfter(5s, "boom"), other), 1h).has_value());
  runFor(io, sleepFor(10s), 1h);
  // The sink is shared by the whole program and refers to the local vector, so it must be replaced
  // before the test returns.
  setUnhandledErrorSink([](std::string_view) {});
  EXPECT_EQ(unhandled, std::vector<std::string>{"unhandled error: boom"});
}

TEST_F(OrCancel, ACancelledTokenStartsNothingAndACancelledCallerLeavesTheOperationRunning) {
  token.cancel();
  bool ended = false;
  EXPECT_EQ(runFor(io, orCancel(valueAfter(1s, 1, &ended), token, lateError), 1s), std::nullopt);
  runFor(io, sleepFor(5s), 1h);
  EXPECT_FALSE(ended) << "an operation raced against a cancelled token is not started";

  // The caller itself cancelled through Asio (a time limit around it).
  CancelToken fresh;
  // The token stays untouched here: the limit drops the caller at 2s, and the failure at 10s must
  // still reach the callback.
  auto limited = tryWithTimeout(orCancel(failAfter(10s, "late"), fresh, lateError), 2s);
  EXPECT_EQ(runFor(io, std::move(limited), 1h), std::nullopt);
  runFor(io, sleepFor(20s), 1h);
  EXPECT_EQ(late, std::vector<std::string>{"late"});
}

TEST_F(OrCancel, ACancellationEndingTheOperationLateIsNotReported) {
  cancelAfter(1s);
  auto cancelledLate = []() -> asio::awaitable<void> {
    co_await stubbornSleep(3s);
    // Thrown at 3s, two seconds after the caller left. It counts as a cancellation and not as a
    // failure, so `late` stays empty.
    throw OperationCancelled();
  };
  EXPECT_FALSE(runFor(io, orCancel(cancelledLate(), token, lateError), 1h));
  runFor(io, sleepFor(5s), 1h);
  EXPECT_TRUE(late.empty());
}

}  // namespace
}  // namespace qb::rt
