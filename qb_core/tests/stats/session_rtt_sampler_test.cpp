/*
 * Drives the round-trip sampler with a manual clock and hooks that read and write the fixture's
 * fields. A tick either probes and stores a sample or answers why it did not: not connected, a
 * probe in flight, a busy tunnel, or the limit of a metered network. Some tests let the timer tick
 * by advancing the clock, others spawn ticks themselves through tickInto(). With `hold` set a
 * probe stays open until `answer` is completed, which lets a test act in the middle of it.
 */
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
  // The hooks capture the fixture, so a sampler must not outlive it. `sampleCount` reads the
  // vector that `addSample` fills, so samples stored by one sampler also count for the next one in
  // the same test.
  SessionRttSampler::Hooks hooks() {
    return {.addSample = [this](Millis rtt) { samples.push_back(rtt); },
            .probe = [this]() -> boost::asio::awaitable<std::optional<Millis>> {
              // Counted before the wait, so a held probe already shows up in `probes`.
              ++probes;
              if (hold) co_return co_await answer.wait();
              co_return Millis(40);
            },
            .connected = [this] { return connected; },
            .sampleCount = [this] { return samples.size(); },
            .peakDown = [this] { return peak; },
            .lastWindowDown = [this] { return lastWindow; }};
  }
  // Runs one tick to its end, or until it waits on a held probe.
  void tickInto(SessionRttSampler& sampler, std::optional<Tick>& out) {
    // `out` is written when the tick ends, which may be long after tickInto() returned, so the
    // caller's variable must live until then. It stays empty while the probe is held or if the
    // tick throws.
    boost::asio::co_spawn(io, sampler.tick(), [&out](std::exception_ptr e, Tick t) {
      if (!e) out = t;
    });
    settle(io);
  }

  // First member, so it is built before `io` and destroyed after it.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::vector<Millis> samples;
  int probes = 0;
  bool connected = true;
  bool hold = false;
  double peak = 0;
  double lastWindow = 0;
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
  // One sample at 5 s and one at 10 s. A second timer from the repeated start() would have doubled
  // them.
  EXPECT_EQ(samples, (std::vector<Millis>{40ms, 40ms}));

  sampler.stop();
  EXPECT_TRUE(sampler.stopped());
  EXPECT_FALSE(sampler.hasTimer());
  // Six more intervals, none of which may probe.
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
  // The fixture still says connected: a stopped sampler gives this answer too, without calling the
  // probe.
  EXPECT_EQ(tick, Tick::notConnected);
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(samples.empty());
}

// The first tick waits inside its probe, so the second finds it in flight and returns without
// probing. After stop() the 25 ms answer still ends the first tick, but as notConnected and with
// no sample stored.
TEST_F(SamplerTest, StopDuringAProbeDropsItsAnswer) {
  hold = true;
  SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
  sampler.start();
  settle(io);  // the timer's coroutine starts
  std::optional<Tick> first, overlapping;
  tickInto(sampler, first);
  EXPECT_TRUE(sampler.probeInFlight());
  tickInto(sampler, overlapping);
  EXPECT_EQ(overlapping, Tick::inFlight);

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
  // Still the one probe of the first tick: the connection is checked before probing.
  EXPECT_EQ(probes, 1);

  connected = true;
  hold = true;
  std::optional<Tick> silent;
  tickInto(sampler, silent);
  // A probe that answers without a time makes the tick fail and stores nothing, so the 40 ms from
  // the first tick remain alone.
  answer.complete(std::nullopt);
  settle(io);
  EXPECT_EQ(silent, Tick::failed);
  EXPECT_EQ(samples, (std::vector<Millis>{40ms}));
}

TEST_F(SamplerTest, MeteredNetworksStopAtThreeSamplesAndBusyTunnelsGetNone) {
  SessionRttSampler metered(io.get_executor(), hooks(), /*metered=*/true, 5s);
  std::vector<Tick> ticks;
  for (int i = 0; i < 5; ++i) {
    std::optional<Tick> t;
    tickInto(metered, t);
    // The probe is not held, so the tick has ended and `t` holds a value.
    ticks.push_back(*t);
  }
  EXPECT_EQ(ticks,
            (std::vector<Tick>{Tick::sampled, Tick::sampled, Tick::sampled, Tick::metered, Tick::metered}));
  EXPECT_EQ(probes, 3);

  // Not metered, so the three samples already stored do not limit it.
  SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
  const struct {
    double peak, lastWindow;
    Tick tick;
  } loads[] = {
      {10.0, 7.01, Tick::busy},
      {10.0, 7.0, Tick::sampled},  // exactly 70 % is not above it
      {0.0, 5.0, Tick::sampled},   // no peak yet: never busy
      {10.0, 0.0, Tick::sampled},
  };
  // With a peak of 10, 7.01 is above 70 % and 7.0 is not. Without a peak the limit would be 0 and
  // any traffic would look busy, hence the exception.
  for (const auto& l : loads) {
    peak = l.peak;
    lastWindow = l.lastWindow;
    std::optional<Tick> t;
    tickInto(sampler, t);
    EXPECT_EQ(t, l.tick) << l.peak << " " << l.lastWindow;
  }
  // Three from the metered sampler and three from the loads: the busy tick did not probe.
  EXPECT_EQ(probes, 6);
}

TEST_F(SamplerTest, DroppingASamplerStopsItsTimer) {
  {
    SessionRttSampler sampler(io.get_executor(), hooks(), false, 5s);
    sampler.start();
    settle(io);  // the timer's coroutine starts
  }
  // Four intervals pass after the sampler is gone. A timer left running would call its hooks and
  // raise `probes`.
  qb::testing::advance(io, 20s);
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace qb
