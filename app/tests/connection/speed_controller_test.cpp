/*
 * Tests the speed chart, which turns the byte counters of successive statuses into rates. Most
 * tests feed statuses through the controller, where the speed controller picks them up; a few call
 * on() directly with the warm-up flag. The rule behind most cases is that the first status after a
 * start, a gap or a warm-up gives only a starting point, so bytes that arrived unobserved never
 * appear as a spike.
 */
#include "app/connection/speed_controller.hpp"

#include <chrono>

#include "app/tests/connection/notes_fixture.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

class SpeedControllerTest : public NotesTest {
 protected:
  void SetUp() override {
    // Set before makeNotes, so that the controller is built with it.
    deps.notes.trafficWarmup = 0ms;  // no warm-up unless a test asks for one
    makeNotes();
    launch();
    speed = std::make_unique<SpeedController>(*controller);
  }
  // It is built on the controller, so it is released while that still exists.
  void TearDown() override { speed.reset(); }

  // Byte counts are running totals, not increments, and the offset sets sampledAt, so a test fixes
  // the interval by hand. Statuses with the same since belong to one session.
  VpnStatus counters(std::chrono::milliseconds after, std::int64_t in, std::int64_t out,
                     VpnStatus::Time since = kSince) {
    VpnStatus s = connectedNow(1);
    s.connectedSince = since;
    s.sampledAt = kStart + after;
    s.bytesIn = in;
    s.bytesOut = out;
    return s;
  }

  static inline const VpnStatus::Time kStart = storeWallNow();
  static inline const VpnStatus::Time kSince = kStart - 1s;
  std::unique_ptr<SpeedController> speed;
};

// 1,000,000 bytes over 1000 ms give 1,000,000 per second. A status just 300 ms after a counted one
// adds no sample.
TEST_F(SpeedControllerTest, RatesFromTheStatusCountersAndOneSampleFor300Ms) {
  feedNotes(counters(0ms, 0, 0));
  EXPECT_TRUE(speed->state().samples.empty());  // the starting point only
  feedNotes(counters(1000ms, 1'000'000, 100'000));
  ASSERT_EQ(speed->state().samples.size(), 1u);
  EXPECT_DOUBLE_EQ(speed->state().currentDown, 1'000'000);
  EXPECT_DOUBLE_EQ(speed->state().currentUp, 100'000);
  feedNotes(counters(1300ms, 1'300'000, 130'000));  // 300 ms later: not counted
  EXPECT_EQ(speed->state().samples.size(), 1u);
  feedNotes(counters(2000ms, 2'000'000, 200'000));
  EXPECT_EQ(speed->state().samples.size(), 2u);
}

TEST_F(SpeedControllerTest, ReconnectKeepsTheChartWithoutASpikeAndANewSessionClearsIt) {
  feedNotes(counters(0ms, 0, 0));
  feedNotes(counters(1000ms, 500'000, 50'000));
  feedNotes(statusOf(VpnState::reconnecting, "buc-1"));
  EXPECT_EQ(speed->state().samples.size(), 1u);
  // Back with the same connected-since: 10 MB arrived over the gap, but the
  // first status only sets the starting point.
  feedNotes(counters(20'000ms, 10'500'000, 50'000));
  EXPECT_EQ(speed->state().samples.size(), 1u);
  // Counting across the gap would give 10,000,000 bytes over 19 s, about 526,000 per second, which
  // is above the earlier peak and would fail here.
  EXPECT_LE(speed->state().peakDown, 500'000);
  feedNotes(counters(21'000ms, 11'000'000, 60'000));
  EXPECT_EQ(speed->state().samples.size(), 2u);
  EXPECT_DOUBLE_EQ(speed->state().currentDown, 500'000);
  // A new connected-since: a new chart.
  feedNotes(counters(22'000ms, 100, 100, kStart + 21'500ms));
  EXPECT_TRUE(speed->state().samples.empty());
  EXPECT_DOUBLE_EQ(speed->state().peakDown, 0);
}

// The drop from 5,000,000 to 1000 must not give a negative rate. The lower value becomes the new
// base, so the next status yields 2000 less 1000 over one second.
TEST_F(SpeedControllerTest, CountersGoingBackwardsGiveNoRate) {
  feedNotes(counters(0ms, 5'000'000, 5'000'000));
  feedNotes(counters(1000ms, 1000, 1000));
  for (const auto& s : speed->state().samples) {
    EXPECT_EQ(s.down, 0);
    EXPECT_EQ(s.up, 0);
  }
  feedNotes(counters(2000ms, 2000, 2000));
  EXPECT_DOUBLE_EQ(speed->state().currentDown, 1000);
}

TEST_F(SpeedControllerTest, NotConnectedShowsTheEmptyView) {
  feedNotes(counters(0ms, 0, 0));
  feedNotes(counters(1000ms, 1000, 1000));
  for (VpnState state : {VpnState::disconnected, VpnState::connecting, VpnState::error}) {
    // Each round draws a sample first, so that the empty view has something to clear.
    feedNotes(counters(0ms, 0, 0));
    feedNotes(counters(1000ms, 1000, 1000));
    feedNotes(statusOf(state));
    EXPECT_EQ(speed->state(), SpeedView{}) << name(state);
    // The status just fed may have ended the session, so the next round starts with a new one.
    launch();
  }
}

// Warm-up keeps the sample already drawn but adds none. The first status after it, at 9,001,000,
// sets the base, and the next gives 1000 per second instead of the jump of nearly 9,000,000.
TEST_F(SpeedControllerTest, WarmUpPausesTheChartAndItsEndGivesNoSpike) {
  SpeedController& sc = *speed;
  EXPECT_TRUE(sc.on(counters(0ms, 0, 0), false).samples.empty());
  sc.on(counters(1000ms, 1000, 1000), false);
  const SpeedView paused = sc.on(counters(2000ms, 9'000'000, 9'000'000), true);
  EXPECT_TRUE(paused.warmingUp);
  EXPECT_EQ(paused.samples.size(), 1u);
  EXPECT_EQ(sc.on(counters(3000ms, 9'001'000, 9'001'000), false).samples.size(), 1u);
  const SpeedView after = sc.on(counters(4000ms, 9'002'000, 9'002'000), false);
  EXPECT_EQ(after.samples.size(), 2u);
  EXPECT_DOUBLE_EQ(after.peakDown, 1000);
}

TEST_F(SpeedControllerTest, TheSessionsWarmUpHoldsTheChartThroughThePipeline) {
  // The old speed controller goes before makeNotes replaces the controller it was built on.
  speed.reset();
  deps.notes.trafficWarmup = 15s;
  makeNotes();
  partsOf(*controller)
      .launch.keepCapabilities(CapabilitySet{"maxConnections"});  // the setup keeps waiting: 15 s apply
  launch();
  speed = std::make_unique<SpeedController>(*controller);
  // Covers 0 s to 14 s at 9,000,000 bytes a second, traffic heavy enough that any of it leaking
  // into the chart would show in the peak checked at the end.
  for (int i = 0; i < 15; ++i) {
    feedNotes(counters(std::chrono::seconds(i), 9'000'000LL * i, 0));
    EXPECT_TRUE(speed->state().warmingUp) << i;
    EXPECT_TRUE(speed->state().samples.empty()) << i;
  }
  // Over at 15 s: that status only sets the starting point.
  feedNotes(counters(15s, 9'000'000LL * 15, 0));
  EXPECT_FALSE(speed->state().warmingUp);
  EXPECT_TRUE(speed->state().samples.empty());
  feedNotes(counters(16s, 9'000'000LL * 15 + 1000, 0));
  ASSERT_EQ(speed->state().samples.size(), 1u);
  EXPECT_DOUBLE_EQ(speed->state().peakDown, 1000);
}

TEST_F(SpeedControllerTest, AStatusWithoutSampledAtIsPlacedAtTheClocksNow) {
  // The clock is passed in and fixed at 1000 s, so a status placed by it can be told from one
  // placed by its own sampledAt.
  SpeedController placed(*controller, [] { return WallTime(std::chrono::seconds(1000)); });
  VpnStatus s = counters(0ms, 0, 0);
  s.sampledAt.reset();
  placed.on(s, false);
  ASSERT_TRUE(placed.meter().lastAt());
  EXPECT_EQ(*placed.meter().lastAt(), WallTime(std::chrono::seconds(1000)));
}

}  // namespace
}  // namespace qb::app::testing
