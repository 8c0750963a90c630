/*
 * Tests a queue that runs asynchronous operations one at a time, in the order they were asked for.
 * The fixture's `step` is the operation and logs its start, while `call` spawns a caller that logs
 * the result or the error, so `trace` shows both sides in one sequence. The tests then disturb the
 * queue with failures, callers that give up, too many callers and the end of the chain itself.
 * After the first three kinds of trouble they check that later operations still get their turn.
 */
#include "qb_core/runtime/serial_chain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using qb::testing::advance;
using qb::testing::runFor;
using qb::testing::settle;
namespace asio = boost::asio;

class Chain : public ::testing::Test {
 protected:
  ManualClock::Scope manual;
  asio::io_context io;
  // The limit counts the running operation too: with "a" running, "b", "c" and "d" fill the chain
  // and "e" is refused.
  SerialChain chain{4};
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::string> trace;

  asio::awaitable<std::string> step(std::string name, LoopClock::duration d, bool fail = false) {
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    // The body starts only when the chain awaits it, so this entry marks the moment the step gets
    // its turn and not the moment it was queued.
    trace.push_back(name + " start");
    // Counts down in a destructor, so a step that throws or is cut off during its sleep is also
    // taken off the count.
    struct Done {
      int& running;
      ~Done() { --running; }
    } done{running};
    co_await sleepFor(d);
    if (fail) throw std::runtime_error(name + " failed");
    co_return name;
  }

  // Queues a step and records what its caller got.
  void call(std::string name, LoopClock::duration d, bool fail = false) {
    spawn(io, [this, name, d, fail]() -> asio::awaitable<void> {
      try {
        trace.push_back(name + " got " + co_await chain.run(step(name, d, fail)));
      } catch (const std::exception& e) {
        trace.push_back(name + " caught " + e.what());
      }
    });
  }
};

TEST_F(Chain, OperationsRunOneAfterAnotherAndAFailureBreaksNothing) {
  call("a", 3s);
  call("b", 1s, true);
  call("c", 2s);
  runFor(io, sleepFor(1h), 2h);
  EXPECT_EQ(mostAtOnce, 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "a got a", "b start", "b caught b failed", "c start",
                                             "c got c"}));
  EXPECT_EQ(chain.size(), 0u);
  EXPECT_EQ(runFor(io, chain.run(step("d", 1s)), 1h), "d") << "the chain still works";
}

TEST_F(Chain, ACallerThatStopsWaitingFreesItsPlaceWhetherQueuedOrRunning) {
  call("a", 10s);
  // Gives "a" the turn before "b" asks for one.
  settle(io);
  // Gives up while "a" still runs: never starts, and does not block "c".
  auto impatient = tryWithTimeout(chain.run(step("b", 1s)), 2s);
  EXPECT_EQ(runFor(io, std::move(impatient), 1h), std::nullopt);
  call("c", 1s);
  // A running operation cut short by its caller's limit hands the turn on.
  auto cut = tryWithTimeout(chain.run(step("d", 1h)), 30s);
  EXPECT_EQ(runFor(io, std::move(cut), 1h), std::nullopt);
  call("e", 1s);
  runFor(io, sleepFor(1h), 2h);
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "a got a", "c start", "c got c", "d start", "e start",
                                             "e got e"}));
  EXPECT_EQ(mostAtOnce, 1);
}

TEST_F(Chain, AFullQueueRefusesTheNewCallerOnly) {
  for (auto name : {"a", "b", "c", "d", "e"}) call(name, 1s);
  settle(io);
  EXPECT_EQ(chain.size(), 4u);
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "e caught too many operations queued"}));
  runFor(io, sleepFor(1h), 2h);
  // Two entries are there already. Then come "a got a" and a start and a result for each of "b",
  // "c" and "d": 2 + 1 + 6 = 9.
  EXPECT_EQ(trace.size(), 9u) << "the four accepted ones all ran";
  EXPECT_EQ(runFor(io, chain.run(step("f", 1s)), 1h), "f");
}

TEST(SerialChainLife, CallersOutliveTheChain) {
  ManualClock::Scope manual;
  asio::io_context io;
  std::vector<int> done;
  {
    SerialChain chain;
    for (int i = 0; i < 3; ++i)
      spawn(io, [&done, i, run = chain.run(sleepFor(1s))]() mutable -> asio::awaitable<void> {
        // The chain is destroyed before the loop has run at all, so what `run` returned has to
        // keep everything it needs. It is moved because an awaitable can be awaited only once.
        co_await std::move(run);
        done.push_back(i);
      });
  }
  runFor(io, sleepFor(1h), 2h);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace qb::rt
