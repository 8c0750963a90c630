#include "qb_core/stats/session_rtt_sampler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using qb::testing::settle;
using Tick = SessionRttSampler::TickResult;

class SamplerTest : public ::testing::Test {
 protected:
  SessionRttSampler::Hooks hooks() {
    return {.addSample = [this](Millis rtt) { samples.push_back(rtt); },
            .probe = [this]() -> boost::asio::awaitable<std::optional<Millis>> {
              ++probes;
              if (hold) co_return co_await answer.wait();
              co_return Millis(40);
            },
            .connected = [this] { return connected; }};
  }
  // Runs one tick to its end, or until it waits on a held probe.
  void tickInto(SessionRttSampler& sampler, std::optional<Tick>& out) {
    boost::asio::co_spawn(io, sampler.tick(), [&out](std::exception_ptr e, Tick t) {
      if (!e) out = t;
    });
    settle(io);
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::vector<Millis> samples;
  int probes = 0;
  bool connected = true;
  bool hold = false;
  rt::Completer<std::optional<Millis>> answer;
};

TEST_F(SamplerTest, TicksEveryIntervalUntilStopped) {
  SessionRttSampler sampler(io.get_executor(), hooks(), /*metered=*/false, 5s);
  sampler.start();
  settle(io);       // the timer's coroutine starts
  sampler.start();  // one timer only
  EXPECT_TRUE(sampler.hasTimer());
  qb::testing::advance(io, 5s);
  qb::testing::advance(io, 5s);
  EXPECT_EQ(samples, (std::vector<Millis>{40ms, 40ms}));

  sampler.stop();
  EXPECT_TRUE(sampler.stopped());
  EXPECT_FALSE(sampler.hasTimer());
  qb::testing::advance(io, 30s);
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_EQ(probes, 2);
}

TEST_F(SamplerTest, StopBeforeStartIsFinal) {
  SessionRttSampler sampler(io.get_executor(), hooks(), /*metered=*/true, 5s);
  sampler.stop();
  sampler.stop();
  EXPECT_TRUE(sampler.stopped());
  EXPECT_FALSE(sampler.hasTimer());
  EXPECT_TRUE(sampler.metered());
  sampler.start();
  settle(io);  // the timer's coroutine starts
  EXPECT_FALSE(sampler.hasTimer());
  qb::testing::advance(io, 30s);
  std::optional<Tick> tick;
  tickInto(sampler, tick);
  EXPECT_EQ(tick, Tick::notConnected);
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(samples.empty());
}

TEST_F(SamplerTest, StopDuringAProbeDropsItsAnswer) {
  hold = true;
  SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
  sampler.start();
  settle(io);  // the timer's coroutine starts
  std::optional<Tick> first, overlapping;
  tickInto(sampler, first);
  EXPECT_TRUE(sampler.probeInFlight());
  tickInto(sampler, overlapping);
  EXPECT_EQ(overlapping, Tick::busy);

  sampler.stop();
  sampler.stop();
  answer.complete(Millis(25));
  settle(io);
  EXPECT_EQ(first, Tick::notConnected);
  EXPECT_FALSE(sampler.probeInFlight());
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(probes, 1);
}

TEST_F(SamplerTest, TickAnswers) {
  SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
  std::optional<Tick> sampled;
  tickInto(sampler, sampled);
  EXPECT_EQ(sampled, Tick::sampled);

  connected = false;
  std::optional<Tick> gone;
  tickInto(sampler, gone);
  EXPECT_EQ(gone, Tick::notConnected);
  EXPECT_EQ(probes, 1);

  connected = true;
  hold = true;
  std::optional<Tick> silent;
  tickInto(sampler, silent);
  answer.complete(std::nullopt);
  settle(io);
  EXPECT_EQ(silent, Tick::noSample);
  EXPECT_EQ(samples, (std::vector<Millis>{40ms}));
}

TEST_F(SamplerTest, DroppingASamplerStopsItsTimer) {
  {
    SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
    sampler.start();
    settle(io);  // the timer's coroutine starts
  }
  qb::testing::advance(io, 20s);
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace qb
