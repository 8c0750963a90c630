/*
 * Checks how discoverProxy gathers candidates from two stages of sources, validates them one after
 * another and stops at the first that works. Sources and validator are fakes that sleep on the
 * loop clock, and the tests put that clock under manual control, so long waits cost no real time
 * and durations can be compared exactly. The order kept by FakeValidator and the tried, skipped
 * and best parts of the outcome show which path each candidate took.
 */
#include "qb_core/proxy/proxy_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Candidates = std::vector<ProxyCandidate>;

ProxyCandidate cand(const std::string& host, int port, const std::string& scheme = "http",
                    const std::string& source = "env") {
  return ProxyCandidate{host, port, scheme, source, std::nullopt, std::nullopt};
}

// A source that yields `list` after `delay` (never, for a negative delay).
ProxySource after(rt::LoopClock::duration delay, Candidates list, int* calls = nullptr) {
  // A coroutine lambda reads its captures from the closure and not from its own frame, so whoever
  // calls a source must keep the ProxySource alive until the awaitable is done.
  return [delay, list, calls]() -> asio::awaitable<Candidates> {
    if (calls) ++*calls;
    if (delay < 0s) {
      // 24 h lies far beyond the stage limit and the 1 h bound in discover(), so the list counts
      // as never coming.
      co_await rt::sleepFor(24h);
      co_return Candidates{};
    }
    if (delay > 0s) co_await rt::sleepFor(delay);
    co_return list;
  };
}

ProxySource failing() {
  return []() -> asio::awaitable<Candidates> {
    throw std::runtime_error("source broke");
    // Not reached, but co_return makes the lambda a coroutine. Without it the exception would
    // leave the call itself and not the co_await.
    co_return Candidates{};
  };
}

// Valid only for the hosts named; every validation takes 100 ms.
struct FakeValidator {
  std::set<std::string> good;
  std::vector<std::string> order;
  // The returned function holds `this`, so the validator must outlive the discovery; discover()
  // takes it by reference for that.
  ProxyValidator fn() {
    return [this](ProxyCandidate c) -> asio::awaitable<ProxyValidation> {
      // Noted before the sleep, so the list shows the order in which validations start.
      order.push_back(c.hostPort());
      co_await rt::sleepFor(100ms);
      ProxyValidation v;
      v.valid = good.count(c.host) > 0;
      v.status = v.valid ? 200 : 403;
      if (v.valid) v.latency = 100ms;
      co_return v;
    };
  }
};

std::vector<std::string> hostsOf(const Candidates& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.scheme + "://" + c.hostPort());
  return out;
}

struct Run {
  DiscoveryOutcome outcome;
  rt::LoopClock::duration took;
};

Run discover(std::vector<ProxySource> s1, std::vector<ProxySource> s2, FakeValidator& v) {
  asio::io_context io;
  // Read from the loop clock that the manual scope drives, so `took` is simulated time. The scope
  // has to exist before this call.
  auto start = rt::LoopClock::now();
  auto outcome = testing::runFor(io, discoverProxy(std::move(s1), std::move(s2), v.fn()), 1h);
  return {std::move(outcome), rt::LoopClock::now() - start};
}

TEST(DiscoverProxy, SourceOrderNotCompletionOrderAndRepeatsSkipped) {
  rt::ManualClock::Scope manual;
  FakeValidator v;
  // Two candidates are the same when scheme, host and port agree. The source does not count, nor
  // does the case of the host, so "DUP" is a repeat.
  auto run = discover({after(2s, {cand("slow", 1), cand("dup", 2)}), after(0s, {cand("fast", 3)}),
                       after(1s, {cand("dup", 2, "http", "kde"), cand("DUP", 2), cand("dup", 2, "socks")})},
                      {}, v);
  // The slow first source's list is walked first; "dup" is validated once;
  // the socks one is another candidate and is skipped.
  EXPECT_EQ(v.order, (std::vector<std::string>{"slow:1", "dup:2", "fast:3"}));
  EXPECT_EQ(hostsOf(run.outcome.skipped), (std::vector<std::string>{"socks://dup:2"}));
  EXPECT_FALSE(run.outcome.best);
  EXPECT_FALSE(run.outcome.validation);
  EXPECT_EQ(run.outcome.tried.size(), 3u);
  // The sources run side by side, so gathering takes as long as the slowest, 2 s and not 3 s. The
  // three validations follow one by one at 100 ms each.
  EXPECT_EQ(run.took, 2s + 300ms);
}

TEST(DiscoverProxy, StopsAtTheFirstValidAndSecondStageOnlyWhenNeeded) {
  rt::ManualClock::Scope manual;
  int stage2Calls = 0;
  FakeValidator v{{"third"}, {}};
  auto run =
      discover({after(0s, {cand("a", 1), cand("b", 2)}), after(0s, {cand("third", 3), cand("later", 4)})},
               {after(0s, {cand("x", 9)}, &stage2Calls)}, v);
  ASSERT_TRUE(run.outcome.best);
  EXPECT_EQ(run.outcome.best->host, "third");
  EXPECT_TRUE(run.outcome.validation->valid);
  EXPECT_EQ(run.outcome.tried.size(), 3u);
  EXPECT_EQ(run.outcome.tried[2].first.host, "third");
  EXPECT_TRUE(run.outcome.skipped.empty());  // "later" is never visited
  // A hit in the first stage means that the sources of the second are not even started.
  EXPECT_EQ(stage2Calls, 0);

  // A valid candidate in the second stage; first-stage keys stay seen.
  FakeValidator v2{{"y"}, {}};
  auto second = discover({after(0s, {cand("a", 1)})}, {after(0s, {cand("a", 1), cand("y", 5)})}, v2);
  // a:1 turns up in both stages but is validated once.
  EXPECT_EQ(v2.order, (std::vector<std::string>{"a:1", "y:5"}));
  ASSERT_TRUE(second.outcome.best);
  EXPECT_EQ(second.outcome.best->host, "y");
}

TEST(DiscoverProxy, AtMostThreeValidatedAcrossStages) {
  rt::ManualClock::Scope manual;
  int stage2Calls = 0;
  // d and z would pass, which shows that the limit of three and not a failed check keeps them out.
  FakeValidator v{{"d", "z"}, {}};
  auto run =
      discover({after(0s, {cand("a", 1), cand("b", 2), cand("c", 3), cand("d", 4), cand("s", 5, "https")})},
               {after(0s, {cand("z", 9)}, &stage2Calls)}, v);
  EXPECT_EQ(v.order, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  // The second stage is still gathered; its candidates all go to skipped.
  EXPECT_EQ(stage2Calls, 1);
  // Candidates past the limit and those with another scheme land in one list, in the order they
  // were met.
  EXPECT_EQ(hostsOf(run.outcome.skipped),
            (std::vector<std::string>{"http://d:4", "https://s:5", "http://z:9"}));
  EXPECT_FALSE(run.outcome.best);
}

TEST(DiscoverProxy, StageCutKeepsFinishedListsAndFailuresCostNothing) {
  rt::ManualClock::Scope manual;
  FakeValidator v;
  // One source never answers, one answers within the stage limit, one fails and one answers too
  // late.
  auto cut = discover({after(-1s, {cand("never", 1)}), after(7s, {cand("late", 2)}), failing(),
                       after(9s, {cand("too-late", 3)})},
                      {}, v);
  EXPECT_EQ(v.order, (std::vector<std::string>{"late:2"}));
  // The silent source makes the stage last up to its limit; the list that came at 7 s is kept and
  // costs one validation of 100 ms.
  EXPECT_EQ(cut.took, kDiscoveryStageLimit + 100ms);

  FakeValidator v2;
  auto quick = discover({failing(), after(0s, {cand("q", 1)})}, {failing()}, v2);
  EXPECT_EQ(v2.order, (std::vector<std::string>{"q:1"}));
  // A failed source counts as finished at once, so neither stage waits and only the validation
  // takes time.
  EXPECT_EQ(quick.took, 100ms);

  FakeValidator v3;
  auto nothing = discover({}, {}, v3);
  EXPECT_EQ(nothing.took, 0s);
  EXPECT_TRUE(nothing.outcome.tried.empty() && nothing.outcome.skipped.empty());
}

TEST(DiscoverProxy, AThrowingValidatorCountsAsInvalid) {
  rt::ManualClock::Scope manual;
  asio::io_context io;
  ProxyValidator broken = [](ProxyCandidate) -> asio::awaitable<ProxyValidation> {
    throw std::runtime_error("validator broke");
    co_return ProxyValidation{};
  };
  auto outcome =
      testing::runFor(io, discoverProxy({after(0s, {cand("a", 1), cand("b", 2)})}, {}, broken), 1h);
  // The exception on a does not end the walk: b is tried as well, and the message is kept as the
  // error.
  ASSERT_EQ(outcome.tried.size(), 2u);
  EXPECT_FALSE(outcome.tried[0].second.valid);
  EXPECT_EQ(outcome.tried[0].second.error, "validator broke");
}

}  // namespace
}  // namespace qb
