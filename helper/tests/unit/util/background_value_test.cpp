/*
 * Tests a value that is refreshed in the background and read without waiting. A caller asks for a
 * refresh if one is due, the reader runs as a coroutine on the loop, and the current value is
 * served until it is too old, a refresh hangs or a refresh fails. The manual clock only moves when
 * a test advances it, and settling the loop lets a started reader run up to its next wait. That
 * makes limits testable to the millisecond.
 */
#include "helper/util/background_value.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

using qb::testing::settle;
namespace asio = boost::asio;

// The value is declared last, so it is destroyed before the loop and the counters that its reader
// uses.
class BackgroundValueTest : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual;
  asio::io_context io;
  int reads = 0;
  int nextAnswer = 1;
  bool fail = false;
  // A reader that takes one second of loop time.
  BackgroundValue<int> value{io.get_executor(),
                             [this]() -> asio::awaitable<std::optional<int>> {
                               ++reads;
                               // Taken before the sleep, so the answer is numbered by the order in
                               // which refreshes start: 1, then 2.
                               int answer = nextAnswer++;
                               co_await rt::sleepFor(1s);
                               // Looked at after the sleep, so a test may set the flag up to the
                               // moment the refresh ends.
                               if (fail) throw std::runtime_error("reader failed");
                               co_return answer;
                             },
                             5s, 2s};
};

// The age counts from the end of the refresh. It ends at 1 s, so the value is still served at 13 s
// and is gone one millisecond later.
TEST_F(BackgroundValueTest, UnknownUntilTheFirstRefreshEndsThenServedUntilStale) {
  EXPECT_EQ(value.current(), std::nullopt);
  value.refreshIfDue();
  settle(io);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(value.current(), std::nullopt) << "no refresh has finished";
  qb::testing::advance(io, 1s);  // the refresh finishes now
  EXPECT_EQ(value.current(), 1);
  qb::testing::advance(io, 12s);  // 2 x period + run limit
  EXPECT_EQ(value.current(), 1);
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(value.current(), std::nullopt);
}

// The period counts from the start of the last refresh: the calls at 1 s and 4.999 s do nothing,
// and the one at 5 s starts the second read.
TEST_F(BackgroundValueTest, AtMostOneRefreshPerPeriodAndNeverTwoAtOnce) {
  value.refreshIfDue();
  settle(io);
  qb::testing::advance(io, 1s);
  value.refreshIfDue();  // 1 s after the start: not due
  qb::testing::advance(io, 3999ms);
  value.refreshIfDue();  // 4.999 s after the start: not due
  settle(io);
  EXPECT_EQ(reads, 1);
  qb::testing::advance(io, 1ms);
  value.refreshIfDue();  // 5 s: due
  // Two calls in a row at the moment a refresh is due must still give a single read.
  value.refreshIfDue();  // already running
  settle(io);
  EXPECT_EQ(reads, 2);
  qb::testing::advance(io, 1s);
  EXPECT_EQ(value.current(), 2);
}

// The first refresh ends at once with 42. The second waits on a gate that the test opens by hand,
// which stands for a reader that hangs.
TEST_F(BackgroundValueTest, AHungRefreshTurnsTheValueUnknownAfterTheRunLimit) {
  rt::Completer<std::optional<int>> gate;
  bool hang = false;
  BackgroundValue<int> v(
      io.get_executor(),
      [&]() -> asio::awaitable<std::optional<int>> {
        if (hang) co_return co_await gate.wait();
        co_return 42;
      },
      5s, 2s);
  v.refreshIfDue();
  settle(io);
  EXPECT_EQ(v.current(), 42);
  qb::testing::advance(io, 5s);
  hang = true;
  v.refreshIfDue();
  settle(io);
  qb::testing::advance(io, 2s);
  EXPECT_EQ(v.current(), 42) << "running exactly the run limit still serves the older value";
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(v.current(), std::nullopt);
  qb::testing::advance(io, 60s);
  v.refreshIfDue();  // the hung refresh blocks further refreshes
  // The late result still counts: once the hung refresh ends, its 7 is served straight away.
  gate.complete(std::optional<int>(7));
  settle(io);
  EXPECT_EQ(v.current(), 7);
}

// A failed refresh drops the old value at once, although by age it could have been served for
// several more seconds.
TEST_F(BackgroundValueTest, AFailingReaderLeavesNoValue) {
  value.refreshIfDue();
  settle(io);
  qb::testing::advance(io, 1s);
  EXPECT_EQ(value.current(), 1);
  qb::testing::advance(io, 4s);
  fail = true;
  value.refreshIfDue();
  settle(io);
  EXPECT_EQ(value.current(), 1) << "the old value serves while the refresh runs";
  qb::testing::advance(io, 1s);
  EXPECT_EQ(value.current(), std::nullopt);
}

TEST_F(BackgroundValueTest, ARefreshMayOutliveTheValue) {
  {
    BackgroundValue<int> shortLived(
        io.get_executor(),
        []() -> asio::awaitable<std::optional<int>> {
          co_await rt::sleepFor(1s);
          co_return 1;
        },
        5s, 2s);
    // The reader must be started and waiting in its sleep before the block ends; otherwise nothing
    // would be left to outlive the owner.
    shortLived.refreshIfDue();
    settle(io);
  }
  qb::testing::advance(io, 2s);  // the refresh ends after its owner is gone: no crash
}

}  // namespace
}  // namespace qb::helper
