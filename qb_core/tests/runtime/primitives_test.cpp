/*
 * Exercises the building blocks with which coroutines on one event loop pass values, errors and
 * cancellation to each other. Most tests share a fixture that holds the loop and a manual clock:
 * they start coroutines, let the loop settle or move on, then compare what was recorded. Several
 * depend on the difference between what happens inside a call and what is left for a later loop
 * step, so the place of each settle is part of the check. The shutdown test uses a loop of its
 * own, because it has to destroy it half-way.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/byte_stream.hpp"
#include "qb_core/runtime/cancellable.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

class Runtime : public ::testing::Test {
 protected:
  // Declared before the loop, the clock scope is set up first and taken down last, so frames
  // destroyed along with the loop still see manual time.
  ManualClock::Scope manual;
  asio::io_context io;
};

TEST_F(Runtime, BroadcastDeliversLaterToListenersPresentAtEmit) {
  Broadcast<int> b(io.get_executor());
  std::vector<std::string> seen;
  auto a = b.listen([&](int v) { seen.push_back("a" + std::to_string(v)); });
  b.emit(1);
  EXPECT_TRUE(seen.empty()) << "delivery must wait for a later loop step";
  // Subscribed after the emit but before its delivery. It must not hear 1, as the audience is
  // fixed at the moment of the emit.
  auto late = b.listen([&](int v) { seen.push_back("late" + std::to_string(v)); });
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1"}));

  b.emit(2);
  b.emit(3);
  // This listener was present when 2 and 3 were emitted, so being in the audience is not enough:
  // delivery has to check again that the subscription still stands.
  late.cancel();  // cancelled before delivery: hears nothing more
  settle(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(b.listenerCount(), 1u);
}

TEST_F(Runtime, BroadcastListenerMayCancelItselfAndSubscriptionMayOutliveSource) {
  Subscription outliving;
  std::vector<int> seen;
  {
    Broadcast<int> b(io.get_executor());
    // Declared ahead of the listen call because the callback refers to it, and after the
    // broadcast, so it is destroyed first.
    Subscription self;
    self = b.listen([&](int v) {
      seen.push_back(v);
      self.cancel();
    });
    outliving = b.listen([](int) {});
    b.emit(1);
    // Both values are queued before any delivery. The listener cancels itself while handling 1,
    // and the 2 already on its way must then be dropped.
    b.emit(2);
    settle(io);
    EXPECT_EQ(b.listenerCount(), 1u);
  }
  EXPECT_EQ(seen, std::vector<int>{1});
  outliving.cancel();  // the broadcast is gone: nothing to do, no crash
}

TEST_F(Runtime, BroadcastReaderMissesNothingBetweenReads) {
  Broadcast<int> b(io.get_executor());
  // The reader collects from its construction on, so the five values emitted before the first read
  // are kept for it in order.
  BroadcastReader<int> reader(b);
  for (int i = 0; i < 5; ++i) b.emit(i);
  auto readAll = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 5) {
      auto v = co_await reader.next();
      // The plain ASSERT macros leave by `return`, which a coroutine cannot use, hence the
      // coroutine form.
      CO_ASSERT_TRUE(v.has_value());
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(runFor(io, readAll(), 1s), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Runtime, CompleterWakesEveryWaiterAndACancelledWaiterLeavesTheOthers) {
  Completer<std::string> c;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto v = co_await c.wait();
    EXPECT_EQ(v, "done");
    ++woken;
  };
  // These two only start waiting once runFor below drives the loop. They then wait beside the
  // impatient caller, whose limit of 1s must remove that caller alone.
  spawn(io.get_executor(), waiter());
  spawn(io.get_executor(), waiter());
  auto impatient = [&]() -> asio::awaitable<bool> {
    auto r = co_await tryWithTimeout(c.wait(), 1s);
    co_return r.has_value();
  };
  EXPECT_FALSE(runFor(io, impatient(), 1h));
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(c.complete("done"));
  EXPECT_FALSE(c.complete("again")) << "the first completion wins";
  settle(io);
  EXPECT_EQ(woken, 2);
  // The value stays in the completer after the waiters have been woken, and the refused "again"
  // has not replaced it.
  EXPECT_EQ(runFor(io, c.wait(), 1s), "done") << "a late waiter gets the value at once";
}

TEST_F(Runtime, CompleterFailureReachesEveryWaiter) {
  Completer<void> c;
  c.fail(std::make_exception_ptr(std::runtime_error("lost")));
  EXPECT_THROW(runFor(io, c.wait(), 1s), std::runtime_error);
  // The second wait shows that the error is kept and not used up by the first. Both waits begin
  // after the failure, so neither has to be woken.
  EXPECT_THROW(runFor(io, c.wait(), 1s), std::runtime_error);
}

TEST_F(Runtime, SharedTaskRunsOnceForManyCallers) {
  int runs = 0;
  auto lookup = [&]() -> asio::awaitable<int> {
    ++runs;
    co_await sleepFor(2s);
    co_return 42;
  };
  auto task = SharedTask<int>::start(io.get_executor(), lookup());
  auto both = [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both waits side by side. Each yields 42, hence 84, while `runs` shows
    // that the lookup's body was entered once.
    auto [a, b] = co_await (task.wait() && task.wait());
    co_return a + b;
  };
  EXPECT_EQ(runFor(io, both(), 1h), 84);
  EXPECT_EQ(runs, 1);
}

TEST_F(Runtime, ByteStreamHoldsBackAFastProducer) {
  // With room for two chunks, c0 and c1 go in at once. The push of c2 stays suspended, so the log
  // holds two entries until somebody reads.
  ByteStream s(2);
  std::vector<std::string> log;
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      bool ok = co_await s.push(toBytes("c" + std::to_string(i)));
      log.push_back(ok ? "pushed" : "refused");
    }
    // Closing does not discard what is queued: the consumer still gets all the chunks before
    // `next` answers empty and ends its loop.
    s.close();
  };
  spawn(io.get_executor(), producer());
  settle(io);
  EXPECT_EQ(log.size(), 2u) << "the third push waits for the consumer";

  auto consumer = [&]() -> asio::awaitable<std::string> {
    std::string all;
    while (auto chunk = co_await s.next()) all += toString(*chunk);
    co_return all;
  };
  EXPECT_EQ(runFor(io, consumer(), 1s), "c0c1c2c3");
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(Runtime, ByteStreamErrorComesAfterQueuedChunksAndCancelStopsTheProducer) {
  ByteStream s;
  s.tryPush(toBytes("a"));
  // The close happens while "a" is still unread. The error has to queue behind it, which gives
  // "a|reset" and not "|reset" alone.
  s.close(std::make_exception_ptr(std::runtime_error("reset")));
  auto consumer = [&]() -> asio::awaitable<std::string> {
    std::string got;
    try {
      while (auto c = co_await s.next()) got += toString(*c);
    } catch (const std::runtime_error& e) {
      got += std::string("|") + e.what();
    }
    co_return got;
  };
  EXPECT_EQ(runFor(io, consumer(), 1s), "a|reset");

  ByteStream t(1);
  t.tryPush(toBytes("x"));
  // Starts as true, so the false checked below proves that the suspended push was woken and
  // answered. The chunk "x" fills the only place and is not read, so cancel is the one thing that
  // can wake it.
  bool pushed = true;
  auto producer = [&]() -> asio::awaitable<void> { pushed = co_await t.push(toBytes("y")); };
  spawn(io.get_executor(), producer());
  settle(io);
  t.cancel();
  settle(io);
  EXPECT_FALSE(pushed);
  EXPECT_TRUE(t.cancelled());
}

// A pulled stream reads only when its consumer asks, in the consumer's
// run; its end, a close or a cancel stops the reads for good.
TEST_F(Runtime, ByteStreamPulledReadsOnlyWhenAskedAndNeverAfterItsEnd) {
  struct Case {
    const char* name;
    // The "never" entries lie behind the point where reading must stop. One read too many would
    // add that text to the result and raise the count.
    std::vector<std::optional<std::string>> reads;  // what each read answers; none: the end
    std::function<void(ByteStream&)> after;         // done to the stream after the first chunk
    std::string got;
    // The read that answers the end counts too: "a", "b" and the end make 3. A close or cancel
    // after the first chunk leaves it at 1.
    int readsMade;
  };
  const Case cases[] = {
      {"to its end", {"a", "b", std::nullopt, "never"}, nullptr, "ab", 3},
      {"closed", {"a", "never"}, [](ByteStream& s) { s.close(); }, "a", 1},
      {"cancelled", {"a", "never"}, [](ByteStream& s) { s.cancel(); }, "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    ByteStream s = ByteStream::pulledThrough([&]() -> asio::awaitable<std::optional<Bytes>> {
      // `made` is both the count and the position in the script. The checked access throws when a
      // read goes past the last entry.
      const auto& answer = c.reads.at(static_cast<std::size_t>(made++));
      co_return answer ? std::optional<Bytes>(toBytes(*answer)) : std::nullopt;
    });
    settle(io);
    EXPECT_EQ(made, 0) << "nothing is read before a consumer asks";
    auto consumer = [&]() -> asio::awaitable<std::string> {
      std::string all;
      while (auto chunk = co_await s.next()) {
        all += toString(*chunk);
        // Runs inside the consumer's loop, so the close or cancel takes effect before the
        // following `next` could start another read. The first case has an empty function and
        // skips this.
        if (c.after) c.after(s);
      }
      // Asked again after the end: still the end, and no read.
      auto again = co_await s.next();
      EXPECT_FALSE(again.has_value());
      co_return all;
    };
    EXPECT_EQ(runFor(io, consumer(), 1s), c.got);
    EXPECT_EQ(made, c.readsMade);
  }
}

TEST_F(Runtime, ObservableReportsChangesOnly) {
  Observable<int> o(1);
  std::vector<std::pair<int, int>> seen;
  auto sub = o.listen([&](int prev, int next) { seen.emplace_back(prev, next); });
  o.set(2);
  // Setting the same value again is no change, so no pair (2, 2) appears. The loop is not run in
  // this test: listeners are called within `set`, unlike those of a broadcast.
  o.set(2);
  o.set(3);
  sub.cancel();
  o.set(4);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
  EXPECT_EQ(o.value(), 4);
}

TEST_F(Runtime, CancelTokenEndsAWaitingOperation) {
  CancelToken token;
  auto run = [&]() -> asio::awaitable<void> { co_await cancellable(sleepFor(1h), token); };
  auto canceller = [&]() -> asio::awaitable<void> {
    co_await sleepFor(3s);
    token.cancel();
  };
  spawn(io.get_executor(), canceller());
  const auto start = LoopClock::now();
  // The sleep would last 1h and the limit is 2h, so only the token can end the wait after 3s.
  EXPECT_THROW(runFor(io, run(), 2h), OperationCancelled);
  EXPECT_EQ(LoopClock::now() - start, 3s);
  // A token stays cancelled once it has fired, so the same one is used again here, and even a
  // short sleep is refused.
  EXPECT_THROW(runFor(io, cancellable(sleepFor(1s), token), 1h), OperationCancelled)
      << "an already cancelled token refuses at once";

  CancelToken fresh;
  auto failing = []() -> asio::awaitable<void> {
    co_await sleepFor(1s);
    throw std::logic_error("refused");
  };
  EXPECT_THROW(runFor(io, cancellable(failing(), fresh), 1h), std::logic_error)
      << "a failure passes through without waiting for the token";
}

TEST(RuntimeShutdown, AWaiterDestroyedWithItsLoopLeavesTheNotifierSafe) {
  // Declared outside the block so that it outlives the loop and can be asked about its waiters
  // afterwards.
  Notifier notifier;
  {
    asio::io_context io;
    spawn(io, [&]() -> asio::awaitable<void> { co_await notifier.wait(); });
    // Without this step the coroutine would not have started, and there would be no waiter to
    // destroy.
    settle(io);
    EXPECT_EQ(notifier.waiting(), 1u);
  }  // the loop goes away with the frame still waiting
  // Destroying the loop destroys the suspended frame, and that must take the waiter off the
  // notifier's list. An entry left behind would point into freed memory at the notifyAll below.
  EXPECT_EQ(notifier.waiting(), 0u);
  notifier.notifyAll();  // must not reach the destroyed frame
}

TEST_F(Runtime, SpawnLogsEscapingErrorsButNotCancellation) {
  std::vector<std::string> lines;
  setUnhandledErrorSink([&](std::string_view l) { lines.emplace_back(l); });
  spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but needed: without a co_return the lambda would be no coroutine, and the throw
    // would leave the call itself.
    co_return;
  });
  spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  });
  settle(io);
  // The sink holds a reference to `lines`, so it is replaced before that vector goes.
  setUnhandledErrorSink([](std::string_view) {});
  EXPECT_EQ(lines, std::vector<std::string>{"unhandled error: boom"});
}

}  // namespace
}  // namespace qb::rt
