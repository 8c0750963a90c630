/*
 * Tests waiting for several operations at once and getting their results together, as a vector for
 * one type or a tuple for mixed ones. The fixture's `after` sleeps, notes its number in `ended`,
 * then returns or throws, so the order of finishing can be set against the order given. Elapsed
 * manual time shows whether operations overlapped and whether a failure cut the wait short. The
 * last test lets the caller leave early and follows the abandoned failures to the unhandled-error
 * sink.
 */
#include "qb_core/runtime/when_all.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace asio = boost::asio;

class WhenAll : public ::testing::Test {
 protected:
  ManualClock::Scope manual;
  asio::io_context io;
  std::vector<std::string> ended;

  asio::awaitable<int> after(LoopClock::duration d, int v, const char* fail = nullptr) {
    co_await sleepFor(d);
    // Noted before the throw, so failing operations appear in `ended` as well.
    ended.push_back(std::to_string(v));
    if (fail) throw std::runtime_error(fail);
    co_return v;
  }
};

TEST_F(WhenAll, ResultsComeInTheOrderGivenAndTheOperationsOverlap) {
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(3s, 1));
  ops.push_back(after(1s, 2));
  ops.push_back(after(2s, 3));
  const auto start = LoopClock::now();
  EXPECT_EQ(runFor(io, whenAll(std::move(ops)), 1h), (std::vector<int>{1, 2, 3}));
  // The longest operation sets the time. Run one after another, they would take 3 + 1 + 2 = 6s.
  EXPECT_EQ(LoopClock::now() - start, 3s);
  EXPECT_EQ(ended, (std::vector<std::string>{"2", "3", "1"}));

  // With nothing to wait for, the empty list must still complete, not hang.
  EXPECT_TRUE(runFor(io, whenAll(std::vector<asio::awaitable<int>>{}), 1s).empty());
}

TEST_F(WhenAll, AFailureWaitsForTheOthersThenTheFirstInOrderIsThrown) {
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(5s, 1));
  ops.push_back(after(2s, 2, "second failed"));
  ops.push_back(after(1s, 3, "third failed"));
  ops.push_back(after(4s, 4));
  const auto start = LoopClock::now();
  try {
    runFor(io, whenAll(std::move(ops)), 1h);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // "third failed" happens earlier, at 1s against 2s, but the position in the list decides which
    // error is thrown.
    EXPECT_STREQ(e.what(), "second failed");
  }
  EXPECT_EQ(LoopClock::now() - start, 5s) << "every operation ran to its end first";
  EXPECT_EQ(ended.size(), 4u);
}

TEST_F(WhenAll, MixedTypesGiveATuple) {
  bool slept = false;
  auto sleep = [&]() -> asio::awaitable<void> {
    co_await sleepFor(2s);
    slept = true;
  };
  auto text = []() -> asio::awaitable<std::string> { co_return "ok"; };
  auto [n, none, s] = runFor(io, whenAll(after(1s, 5), sleep(), text()), 1h);
  EXPECT_EQ(n, 5);
  // An operation without a value still takes its place in the tuple, so positions match the
  // arguments.
  EXPECT_EQ(none, std::monostate{});
  EXPECT_EQ(s, "ok");
  EXPECT_TRUE(slept);

  std::vector<asio::awaitable<void>> voids;
  voids.push_back(sleepFor(1s));
  // Called on the spot, so the closure is gone before the body runs. It must therefore capture
  // nothing.
  voids.push_back([]() -> asio::awaitable<void> {
    throw std::logic_error("no");
    co_return;
  }());
  EXPECT_THROW(runFor(io, whenAll(std::move(voids)), 1h), std::logic_error);
}

TEST_F(WhenAll, ACallerThatStopsWaitingLeavesTheOperationsRunningAndTheirFailuresReported) {
  std::vector<std::string> unhandled;
  setUnhandledErrorSink([&](std::string_view l) { unhandled.emplace_back(l); });
  std::vector<asio::awaitable<int>> ops;
  ops.push_back(after(1s, 1, "early"));
  ops.push_back(after(10s, 2, "late"));
  // "early" fails at 1s while the caller is still there, but the error is held back until all have
  // ended. The caller leaves at 3s, so this error has nobody to go to and is reported like the one
  // at 10s.
  EXPECT_EQ(runFor(io, tryWithTimeout(whenAll(std::move(ops)), 3s), 1h), std::nullopt);
  runFor(io, sleepFor(1h), 2h);
  setUnhandledErrorSink([](std::string_view) {});
  EXPECT_EQ(ended, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(unhandled, (std::vector<std::string>{"unhandled error: early", "unhandled error: late"}));
}

}  // namespace
}  // namespace qb::rt
