/*
 * Pins down how HostIntents numbers intents and counts running operations. An epoch string tells
 * one start of the service from another and a sequence number orders the intents within it, so
 * both must match for an intent to be current. Operations wrapped in intentOp raise a count until
 * they end, and opsIdle waits for that count to return to zero. Those tests run on a manual clock:
 * settle lets spawned coroutines reach their first wait, and only then is time advanced. A
 * stopwatch on the same clock is measured at the end.
 */
#include "helper/engine/host_intents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <vector>

#include "helper/engine/process_mono_clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

// Replays its bytes in a ring and carries on across calls where the last fill stopped. The list
// must not be empty, because the index is taken modulo its size.
class FixedBytes final : public RandomSource {
 public:
  explicit FixedBytes(std::vector<std::uint8_t> bytes) : _bytes(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = _bytes.at(_next++ % _bytes.size());
  }

 private:
  std::vector<std::uint8_t> _bytes;
  std::size_t _next = 0;
};

TEST(HostEpoch, SixteenLowerCaseHexDigitsTwoPerByteZeroPadded) {
  // Eight bytes give sixteen digits. The small values show the padding: 0x0f must come out as
  // "0f", not "f".
  FixedBytes bytes({0x00, 0x0f, 0xa0, 0xff, 0x01, 0x10, 0x7e, 0xc3});
  EXPECT_EQ(randomEpoch(bytes), "000fa0ff01107ec3");

  const std::string a = randomEpoch();
  const std::string b = randomEpoch();
  for (const auto& epoch : {a, b}) {
    EXPECT_EQ(epoch.size(), 16u);
    EXPECT_TRUE(std::all_of(epoch.begin(), epoch.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << epoch;
  }
  // Two random values of sixteen hex digits agree by chance about once in 2^64 draws, so equality
  // here means a repeated source.
  EXPECT_NE(a, b);
  // Each start of the service makes its own.
  EXPECT_NE(HostIntents().hostEpoch(), HostIntents().hostEpoch());
}

TEST(HostIntents, EachNewIntentTakesTheNextSequenceAndOnlyTheNewestIsCurrent) {
  std::vector<AutoIntent> announced;
  HostIntents intents("e1", [&](const AutoIntent& i) { announced.push_back(i); });
  EXPECT_FALSE(intents.current());
  EXPECT_EQ(intents.seq(), 0);

  const AutoIntent first = intents.newIntent();
  const AutoIntent second = intents.newIntent("0b6e3f9c-1d2a-4c5b-8e7f-9a0b1c2d3e4f");
  EXPECT_EQ(first, (AutoIntent{"e1", 1}));
  EXPECT_EQ(second, (AutoIntent{"e1", 2}));
  EXPECT_FALSE(intents.isCurrent(first));
  EXPECT_TRUE(intents.isCurrent(second));
  EXPECT_EQ(intents.planId(), "0b6e3f9c-1d2a-4c5b-8e7f-9a0b1c2d3e4f");
  // An intent of an earlier start of the service, with the same number, is
  // not the current one.
  EXPECT_FALSE(intents.isCurrent(AutoIntent{"e0", 2}));

  // The plan belongs to the newest intent alone: one made without a plan empties planId instead of
  // keeping the previous one.
  const AutoIntent third = intents.newIntent();
  EXPECT_EQ(third.seq, 3);
  EXPECT_EQ(intents.planId(), std::nullopt);
  EXPECT_EQ(announced, (std::vector<AutoIntent>{first, second, third}));
}

// Members are destroyed in reverse order, so io drops its suspended coroutines first, while
// intents and the manual clock still exist.
class IntentOps : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual;
  // Before the loop: coroutines still waiting at the end count down on it.
  HostIntents intents{"e1"};
  asio::io_context io;
};

asio::awaitable<int> after(rt::LoopClock::duration d, int v) {
  co_await rt::sleepFor(d);
  co_return v;
}

// Throws only after a wait, so the error has to travel through a suspended intentOp rather than
// surface at its start.
asio::awaitable<void> failAfter(rt::LoopClock::duration d) {
  co_await rt::sleepFor(d);
  throw std::runtime_error("stop failed");
}

TEST_F(IntentOps, CountsRunningOperationsAndPassesResultsAndErrorsThrough) {
  std::optional<int> value;
  std::exception_ptr error;
  asio::co_spawn(io, intents.intentOp(after(2s, 7)), [&](std::exception_ptr, int v) { value = v; });
  asio::co_spawn(io, intents.intentOp(failAfter(1s)), [&](std::exception_ptr e) { error = e; });
  settle(io);
  EXPECT_EQ(intents.opsRunning(), 2);

  // The failing operation ends at 1 s and must lower the count just as a normal return does; the
  // other runs until 2 s.
  qb::testing::advance(io, 1s);
  EXPECT_EQ(intents.opsRunning(), 1);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);

  qb::testing::advance(io, 1s);
  EXPECT_EQ(intents.opsRunning(), 0);
  EXPECT_EQ(value, 7);
}

TEST_F(IntentOps, IdleCompletesAtOnceWithoutOperationsElseWhenTheLastOneEnds) {
  EXPECT_TRUE(runFor(
      io,
      [&]() -> asio::awaitable<bool> {
        co_await intents.opsIdle();
        co_return true;
      }(),
      1ms));

  asio::co_spawn(io, intents.intentOp(after(1s, 1)), [](std::exception_ptr, int) {});
  asio::co_spawn(io, intents.intentOp(after(3s, 2)), [](std::exception_ptr, int) {});
  bool idle = false;
  asio::co_spawn(io, intents.opsIdle(), [&](std::exception_ptr) { idle = true; });
  settle(io);
  qb::testing::advance(io, 1s);
  EXPECT_FALSE(idle);
  // 1 s and 2 s add up to the 3 s of the longer operation, so the count reaches zero here and not
  // before.
  qb::testing::advance(io, 2s);
  EXPECT_TRUE(idle);
}

// The count goes 1, 0, 1 within one step. A waiter that looked at the count again on waking would
// see 1 and keep waiting, so the return to zero itself has to release it.
TEST_F(IntentOps, IdleWakesForAReturnToZeroEvenWhenAnotherOperationStartsRightAfter) {
  asio::co_spawn(io, intents.intentOp(after(1s, 1)), [](std::exception_ptr, int) {});
  bool idle = false;
  asio::co_spawn(io, intents.opsIdle(), [&](std::exception_ptr) { idle = true; });
  settle(io);
  // The operation ends, and in the same step a new one begins.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await rt::sleepFor(1s);
        co_await intents.intentOp(after(5s, 2));
      },
      [](std::exception_ptr) {});
  settle(io);
  qb::testing::advance(io, 1s);
  EXPECT_TRUE(idle);
  EXPECT_EQ(intents.opsRunning(), 1);
}

TEST_F(IntentOps, AnIdleWaitLosesARaceCleanly) {
  using namespace asio::experimental::awaitable_operators;
  asio::co_spawn(io, intents.intentOp(after(10s, 1)), [](std::exception_ptr, int) {});
  auto raced = runFor(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        // The race yields a variant whose index names the winner: 0 for the idle wait, 1 for the
        // sleep. The loser is cancelled.
        auto r = co_await (intents.opsIdle() || rt::sleepFor(1s));
        co_return r.index();
      }(),
      1min);
  EXPECT_EQ(raced, 1u);
  // The operation outlives the cancelled waiter, and its end must still bring the count to zero.
  qb::testing::advance(io, 10s);
  EXPECT_EQ(intents.opsRunning(), 0);
}

TEST(ProcessMonoClock, CountsWholeMillisecondsOfTheLoopClockFromItsStart) {
  rt::ManualClock::Scope manual;
  MonoStopwatch watch;
  EXPECT_EQ(watch.elapsedMs(), 0);
  rt::ManualClock::advance(1500us);
  EXPECT_EQ(watch.elapsedMs(), 1);
  rt::ManualClock::advance(5s);
  // The half millisecond from the first advance is kept but cut off in the reading: 1.5 ms + 5000
  // ms reads as 5001.
  EXPECT_EQ(watch.elapsedMs(), 5001);
  // A machine sleep does not count.
  rt::ManualClock::advanceSuspended(1h);
  EXPECT_EQ(watch.elapsedMs(), 5001);

  const auto before = processMonoMs();
  rt::ManualClock::advance(2s);
  EXPECT_GE(processMonoMs(), before);
}

}  // namespace
}  // namespace qb::helper
