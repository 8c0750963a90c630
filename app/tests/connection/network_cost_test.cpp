// The network cost: busctl's answer read and parsed, the controller's one
// reading and its freshness, the reading at connect, the experiment gate's
// cache, and the metered questions about a session. All on the manual
// clock; the real busctl against a bus stand-in is network_cost_bus_test's.

#include "app/connection/network_cost.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/fake_busctl.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qb::testing::runFor;
using qb::testing::settle;

// The three fields are dataSaver, metered and limited, in the order toString() prints them below.
// kGuessedMetered differs from kMetered in limited alone.
constexpr NetworkCost kMetered{false, true, false};
constexpr NetworkCost kGuessedMetered{false, true, true};
constexpr NetworkCost kNotMetered{false, false, false};

TEST(NetworkCostFromNetworkManager, BusctlFormOfTheMeteredState) {
  struct Case {
    std::string text;
    std::optional<NetworkCost> cost;
  };
  // An unusable text must give nullopt and not kNotMetered, because "unknown" and "free to use"
  // lead to different answers later. Blanks around and between the two tokens are accepted, and so
  // is a leading zero, as in "u 01". The type must be a separate "u" followed by exactly one
  // number, so "u1", "v u 1" and "u 1 2" fail. A number too large for an integer has to end as
  // unknown too, without an exception.
  const Case cases[] = {
      {"u 1", kMetered},        {"  u 1 \n", kMetered},
      {"u\t1\n", kMetered},     {"u 3", kGuessedMetered},
      {"u 2", kNotMetered},     {"u 0", std::nullopt},
      {"u 4", std::nullopt},    {"u 5", std::nullopt},
      {"u 01", kMetered},       {"u 99999999999999999999999", std::nullopt},
      {"b true", std::nullopt}, {"v u 1", std::nullopt},
      {"u1", std::nullopt},     {"u -1", std::nullopt},
      {"u 1 2", std::nullopt},  {"u ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(networkCostFromNetworkManager(c.text), c.cost);
  }
}

TEST(NetworkCost, TextHashAndSignals) {
  EXPECT_EQ(kGuessedMetered.toString(), "NetworkCost(dataSaver false, metered true, limited true)");
  EXPECT_NE(NetworkCostHash{}(kMetered), NetworkCostHash{}(kGuessedMetered));
  EXPECT_EQ(budgetSignalsOf(kGuessedMetered), (AutoBudgetSignals{false, true, true}));
  // An unknown cost gives the default signals, the same as when nothing at all is known about the
  // network.
  EXPECT_EQ(budgetSignalsOf(std::nullopt), AutoBudgetSignals{});

  NetworkFingerprint fp;
  // Without a public prefix there is no network key, so a cost cannot be tied to such a network.
  // With a prefix the key is the fingerprint's own id.
  EXPECT_EQ(costNetOf(fp), std::nullopt);
  fp.publicPrefix = "203.0.113.0/24";
  EXPECT_EQ(costNetOf(fp), fp.id());
}

using testing::FakeBusctl;

TEST(ReadNetworkCost, AsksNetworkManagerWithinTwoSeconds) {
  asio::io_context io;
  FakeBusctl busctl;
  busctl.result.exitCode = 0;
  busctl.result.output = "u 1\n";
  EXPECT_EQ(runFor(io, readNetworkCost(busctl), 5s), kMetered);
  ASSERT_EQ(busctl.runs.size(), 1U);
  EXPECT_EQ(busctl.runs[0].executable, "busctl");
  EXPECT_EQ(busctl.runs[0].args,
            (std::vector<std::string>{"--system", "get-property", "org.freedesktop.NetworkManager",
                                      "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                      "Metered"}));
  // The limit is handed to the command runner. The 5 s given to runFor only bounds the test.
  EXPECT_EQ(busctl.runs[0].timeout, 2s);
}

// The results for exit 1, the time limit, invalid UTF-8 and truncation all carry text that by
// itself would parse as metered. They pin down that how the command ended decides before its text
// does. A runner that throws must also come out as unknown, not as an exception in the caller.
TEST(ReadNetworkCost, AnythingButACleanExitIsUnknown) {
  struct Case {
    const char* name;
    CommandResult result;
    bool throws = false;
  };
  CommandResult exit1;
  exit1.exitCode = 1;
  exit1.output = "u 1\n";
  CommandResult killed;
  killed.exitCode = -1;
  killed.timedOut = true;
  killed.output = "u 1\n";
  CommandResult notText;
  notText.output = "u 1";  // the runner's text ends before the bad bytes
  notText.outputNotText = true;
  CommandResult huge;
  // Trailing blanks are accepted by the parser, so the x behind the 1,048,576 spaces is what makes
  // this text invalid.
  huge.output = "u 1" + std::string(1 << 20, ' ') + "x";
  CommandResult cut;
  cut.output = "u 1";
  cut.outputTruncated = true;
  CommandResult missing;
  missing.exitCode = 127;
  const Case cases[] = {
      {"exit 1 after a valid line", exit1},
      {"killed at the limit", killed},
      {"invalid UTF-8", notText},
      {"1 MiB of text", huge},
      {"cut at the cap", cut},
      {"not installed", missing},
      {"runner throws", {}, true},
      {"empty output", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeBusctl busctl;
    busctl.result = c.result;
    busctl.throws = c.throws;
    EXPECT_EQ(runFor(io, readNetworkCost(busctl), 5s), std::nullopt);
  }
}

// Reads that the test completes one by one.
struct ScriptedReads {
  // The queued completer and the awaited one share their state, so completing the queued copy
  // resumes the read. The push happens only when the coroutine first runs, which is why the tests
  // settle the loop before they count or answer reads. The closure keeps a pointer to this object,
  // so the object must stay in place while a reader is in use.
  NetworkCostReader reader() {
    return [this]() -> asio::awaitable<std::optional<NetworkCost>> {
      rt::Completer<std::optional<NetworkCost>> pending;
      this->pending.push_back(pending);
      co_return co_await pending.wait();
    };
  }
  // Answers go to the oldest read first. The ASSERT leaves only this helper, so after a failure on
  // an empty queue the calling test still runs on.
  void answer(std::optional<NetworkCost> cost) {
    ASSERT_FALSE(pending.empty());
    pending.front().complete(cost);
    pending.pop_front();
  }
  // Ends the oldest read with an exception, which is a different outcome from a read that answers
  // nullopt.
  void fail() {
    ASSERT_FALSE(pending.empty());
    pending.front().fail(std::make_exception_ptr(std::runtime_error("bus gone")));
    pending.pop_front();
  }
  // The size is the number of reads that have started and still wait for an answer; the tests use
  // it to prove that calls were joined or that no read was made.
  std::deque<rt::Completer<std::optional<NetworkCost>>> pending;
};

// A finished call's answer, told apart from a call still waiting.
std::optional<std::optional<NetworkCost>> answered(std::optional<NetworkCost> cost) {
  // make_optional wraps even an empty cost. So answered(std::nullopt) is a full outer optional
  // around an empty one: the call has finished and the cost is unknown. A plain std::nullopt would
  // instead match a call that has not finished.
  return std::make_optional(cost);
}

class NetworkCostReadingTest : public ::testing::Test {
 protected:
  // Starts `op` on the loop; its result lands in `into`.
  template <class T>
  void start(asio::awaitable<T> op, std::optional<T>& into) {
    // An exception leaves `into` empty, so a failed call looks like a waiting one here; a test
    // about failures has to wait on the task itself. `into` is held by reference and must outlive
    // the operation.
    asio::co_spawn(io, std::move(op), [&into](std::exception_ptr e, T v) {
      if (!e) into = std::move(v);
    });
    // Runs what is ready without moving the clock, so an operation that need not wait has its
    // result in `into` on return.
    settle(io);
  }

  rt::ManualClock::Scope manual;
  asio::io_context io;
  ScriptedReads reads;
  rt::LifeToken owner;
  // Declared last because it is built from io, reads and owner, and so that it is destroyed before
  // them.
  NetworkCostReading reading{io.get_executor(), reads.reader(), owner.view()};
};

// The limit is inclusive: at an age of exactly 60 s the reading still answers, and one microsecond
// later it does not. A different key or no key gets nothing even while the reading is fresh.
TEST_F(NetworkCostReadingTest, FreshForSixtySecondsToTheMicrosecond) {
  reading.read("net-a");
  settle(io);
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(reading.costFor("net-a"), kMetered);
  EXPECT_EQ(reading.costFor("net-b"), std::nullopt);
  EXPECT_EQ(reading.costFor(std::nullopt), std::nullopt);
  qb::testing::advance(io, 60s);
  EXPECT_EQ(reading.costFor("net-a"), kMetered);
  qb::testing::advance(io, 1us);
  EXPECT_EQ(reading.costFor("net-a"), std::nullopt);
}

TEST_F(NetworkCostReadingTest, TwoNetworksWithinOneRead) {
  std::optional<std::optional<NetworkCost>> a;
  std::optional<std::optional<NetworkCost>> b;
  start(reading.costAtConnect("net-a"), a);
  // A reading belongs to the key its read was started with. This call only waits on net-a's read,
  // so when that ends it gets unknown instead of a cost measured on another network.
  start(reading.costAtConnect("net-b"), b);
  ASSERT_EQ(reads.pending.size(), 1U) << "the second connect joins the read in flight";
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(a, answered(kMetered));
  EXPECT_EQ(b, answered(std::nullopt)) << "read for another network";
  EXPECT_EQ(reading.key(), "net-a");
  EXPECT_FALSE(reading.reading());

  // A fresh reading answers at once, without a read.
  std::optional<std::optional<NetworkCost>> again;
  start(reading.costAtConnect("net-a"), again);
  EXPECT_EQ(again, answered(kMetered));
  EXPECT_TRUE(reads.pending.empty());
}

// The limit ends only the caller's wait, not the read. At 1499 ms the call still waits, and at
// 1500 ms it answers unknown while the read stays in flight; its late answer is then stored for
// net-a.
TEST_F(NetworkCostReadingTest, ConnectWaitsAtMost1500MsAndTheLateReadFillsTheCache) {
  std::optional<std::optional<NetworkCost>> got;
  start(reading.costAtConnect("net-a"), got);
  qb::testing::advance(io, 1499ms);
  EXPECT_FALSE(got);
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(got, answered(std::nullopt));
  EXPECT_TRUE(reading.reading());
  reads.answer(kGuessedMetered);
  settle(io);
  EXPECT_EQ(reading.costFor("net-a"), kGuessedMetered);
}

TEST_F(NetworkCostReadingTest, WithoutAKeyNothingIsAwaited) {
  std::optional<std::optional<NetworkCost>> got;
  start(reading.costAtConnect(std::nullopt), got);
  EXPECT_EQ(got, answered(std::nullopt));
  ASSERT_EQ(reads.pending.size(), 1U) << "the read goes on";
  reads.answer(kMetered);
  settle(io);
  // cost() returns the last reading whatever its network. costFor(std::nullopt) stays unknown even
  // for a reading taken without a key, because two missing keys do not count as the same network.
  EXPECT_EQ(reading.cost(), kMetered);
  EXPECT_EQ(reading.costFor(std::nullopt), std::nullopt);
}

// The in-flight marker must go on failure as well, or later calls would join a read that has
// already ended. readAt() stays empty, so a failure does not pass for a fresh reading.
TEST_F(NetworkCostReadingTest, AFailedReadReachesItsCallersAndClearsTheMarker) {
  auto task = reading.read("net-a");
  settle(io);
  reads.fail();
  EXPECT_THROW(runFor(io, task.wait(), 1s), std::runtime_error);
  EXPECT_FALSE(reading.reading());
  EXPECT_EQ(reading.readAt(), std::nullopt);
}

TEST_F(NetworkCostReadingTest, NothingIsCachedOnceTheOwnerIsGone) {
  reading.read("net-a");
  settle(io);
  // The owner ends while the read is still pending. The answer that follows is dropped, yet the
  // in-flight marker is cleared.
  owner.end();
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(reading.cost(), std::nullopt);
  EXPECT_FALSE(reading.reading());
}

class GateCostCacheTest : public NetworkCostReadingTest {
 protected:
  // The gate has a reader of its own over the same queue. savingNow() does not wait: it returns
  // what is known now and starts a read in the background when one is needed, hence the settle()
  // after it in these tests.
  GateCostCache gate{reads.reader(), io.get_executor()};
};

TEST_F(GateCostCacheTest, AReadFlagIsTheAnswerForThirtySeconds) {
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt);
  settle(io);
  ASSERT_EQ(reads.pending.size(), 1U);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt);
  settle(io);
  EXPECT_EQ(reads.pending.size(), 1U) << "one read at a time";
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-a"), true);
  qb::testing::advance(io, 30s);
  EXPECT_EQ(gate.savingNow("net-a"), true);
  // At exactly 30 s the flag still holds; at 30.001 s it is dropped. The question that finds it
  // expired answers unknown and also starts the read that is answered below.
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt);
  settle(io);
  reads.answer(kNotMetered);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-a"), false);
}

TEST_F(GateCostCacheTest, AFailedOrUnknownReadStaysUnknown) {
  gate.savingNow("net-a");
  settle(io);
  reads.fail();
  settle(io);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt) << "a failure is no 'not metered'";
  EXPECT_TRUE(reads.pending.empty()) << "and is not asked again at once";
  // A failure holds off the next read only for a while. After 31 s the question does start one, as
  // answer() would otherwise fail on an empty queue.
  qb::testing::advance(io, 31s);
  gate.savingNow("net-a");
  settle(io);
  reads.answer(std::nullopt);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt);
}

TEST_F(GateCostCacheTest, SeedKeepsAnUnknownCostUnknown) {
  gate.seed("net-a", std::nullopt, rt::Clock::wallNow());
  // The generation counts changes of network, not seeds: the first seed moves it from 0 to 1, and
  // the later seeds for the same key leave it there.
  EXPECT_EQ(gate.generation(), 1);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt);
  gate.seed("net-a", kGuessedMetered, rt::Clock::wallNow());
  EXPECT_EQ(gate.generation(), 1);
  EXPECT_EQ(gate.savingNow("net-a"), true);
  // This seed replaces the fresh one before it. Were the older reading ignored, the answer would
  // still be true; it is unknown because the 31 s since the reading exceed the gate's 30 s.
  gate.seed("net-a", kNotMetered, rt::Clock::wallNow() - 31s);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt) << "seeded too long ago";
}

// The gate holds one network at a time. Asking about net-b discards net-a's flag, so going back to
// net-a within the 30 s starts from unknown again.
TEST_F(GateCostCacheTest, AnotherNetworkNeverGetsTheOldAnswer) {
  gate.savingNow("net-a");
  settle(io);
  reads.answer(kMetered);
  settle(io);
  ASSERT_EQ(gate.savingNow("net-a"), true);
  EXPECT_EQ(gate.savingNow("net-b"), std::nullopt) << "net-a's answer is gone first";
  settle(io);
  ASSERT_EQ(reads.pending.size(), 1U);
  reads.answer(kNotMetered);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-b"), false);
  EXPECT_EQ(gate.savingNow("net-a"), std::nullopt) << "nor does the way back find it";
}

TEST_F(GateCostCacheTest, AReadForAnEarlierNetworkWritesNothing) {
  gate.savingNow("net-a");
  settle(io);
  EXPECT_EQ(gate.savingNow("net-b"), std::nullopt);
  EXPECT_EQ(gate.generation(), 2);
  // This answers the read that was started for net-a, at generation 1. If it were stored now, at
  // generation 2, the next question would wrongly report net-b as metered.
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-b"), std::nullopt);
  settle(io);
  ASSERT_EQ(reads.pending.size(), 1U) << "net-b gets a read of its own";
  reads.answer(kNotMetered);
  settle(io);
  EXPECT_EQ(gate.savingNow("net-b"), false);
}

// The controller's members over a scripted reader.
class ControllerCostTest : public testing::ControllerHarness {
 protected:
  // The reader has to be in deps before make(), since the controller is built from them.
  ConnectionController& makeCost() {
    deps.networkCost = reads.reader();
    return make();
  }
  // The controller belongs to the harness base and would outlive `reads`, which its reader points
  // to. It is torn down here while `reads` still exists.
  void TearDown() override {
    if (controller) controller->tearDown();
  }

  ScriptedReads reads;
};

TEST_F(ControllerCostTest, TheConnectReadingSeedsTheGate) {
  auto& c = makeCost();
  std::optional<NetworkCost> got;
  asio::co_spawn(io, partsOf(c).planGating.costAtConnect("net-a"),
                 [&](std::exception_ptr, std::optional<NetworkCost> v) { got = v; });
  settle(io);
  reads.answer(kMetered);
  settle(io);
  EXPECT_EQ(got, kMetered);
  // The seed is taken only when the key matches the network of the connect reading. Generation 0
  // shows that the refused seed did not even set the gate's network.
  partsOf(c).planGating.seedGateCost("net-b");
  EXPECT_EQ(partsOf(c).planGating.gateCache().generation(), 0) << "another network's reading is not seeded";
  partsOf(c).planGating.seedGateCost("net-a");
  // The gate answers at once without a read of its own; unseeded, the first question would give
  // unknown.
  EXPECT_EQ(partsOf(c).planGating.gateCache().savingNow("net-a"), true);
}

TEST_F(ControllerCostTest, MeteredQuestionsWithoutAPlanRun) {
  auto& c = makeCost();
  const MillisTime now = c.deps().now();
  DiagnosticsEntry mine;
  mine.time = now;
  mine.fingerprint.transport = Transport::wifi;
  auto session = launch({}, mine);
  EXPECT_FALSE(partsOf(c).planGating.meteredExperimentToday(*session));
  EXPECT_FALSE(partsOf(c).planGating.sessionMetered(*session));
  DiagnosticsEntry cellular;
  cellular.fingerprint.transport = Transport::cellular;
  // A cellular transport makes the session metered by itself, with no cost reading or metered
  // flag.
  EXPECT_TRUE(partsOf(c).planGating.sessionMetered(Session(cellular, false)));

  // Flooring to days gives midnight UTC, so "today" does not follow the local time zone.
  const auto startOfDay = std::chrono::floor<std::chrono::days>(now);
  DiagnosticsEntry yesterday;
  // One millisecond before midnight belongs to the day before. Link, metered flag and a measured
  // speed are all set, so the date alone rules this entry out.
  yesterday.time = startOfDay - 1ms;
  yesterday.link = Transport::wifi;
  yesterday.metered = true;
  yesterday.downMbps = 12.0;
  deps.diagnostics->upsert(yesterday);
  EXPECT_FALSE(partsOf(c).planGating.meteredQuickTestDone(*session))
      << "a test yesterday (UTC) is not today's";

  DiagnosticsEntry today = yesterday;
  today.time = startOfDay;
  today.link = Transport::ethernet;
  deps.diagnostics->upsert(today);
  EXPECT_FALSE(partsOf(c).planGating.meteredQuickTestDone(*session)) << "another link";
  today.time = startOfDay + 1ms;
  // With no link recorded, the transport of the fingerprint is compared instead, and here it is
  // wifi like the session's.
  today.link = std::nullopt;
  today.fingerprint.transport = Transport::wifi;
  deps.diagnostics->upsert(today);
  EXPECT_TRUE(partsOf(c).planGating.meteredQuickTestDone(*session));
}

}  // namespace
}  // namespace qb::app
