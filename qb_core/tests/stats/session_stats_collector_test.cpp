/*
 * Checks how running byte counters become five-second windows of traffic, and how those become a
 * session summary. addCounters() takes totals, spreads the difference since the last sample over
 * the windows it crosses, and closes each full window into a down and an up rate while watching
 * for stalls. summary() then needs enough covered time and enough active windows. Some tests fill
 * the collector's fields directly to check the arithmetic alone, others feed samples through
 * feedAt() to check the path that fills them.
 */
#include "qb_core/stats/session_stats_collector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;
using Collector = SessionStatsCollector;

// A collector that covered `coveredUs` with `active` active windows (3 Mbit/s
// down) among `idle` idle ones.
Collector coveredWith(std::int64_t coveredUs, int active, int idle = 0) {
  Collector c;
  c.coveredUs = coveredUs;
  for (int i = 0; i < active; ++i) {
    c.downRates.push_back(3.0);
    c.upRates.push_back(0.2);
  }
  for (int i = 0; i < idle; ++i) {
    c.downRates.push_back(0.0);
    c.upRates.push_back(0.0);
  }
  // Kept apart from the rates, so a collector filled by hand must set it as well.
  c.activeWindows = active;
  return c;
}

// A boost::json::object keeps its members in insertion order, so the result shows the order in
// which the keys were written.
std::vector<std::string> keysOf(const boost::json::object& map) {
  std::vector<std::string> keys;
  for (const auto& member : map) keys.emplace_back(member.key());
  return keys;
}

TEST(SessionStatsCollector, SummaryNeedsThirtySecondsAndTwoActiveWindows) {
  struct Case {
    std::int64_t coveredUs;
    int active;
    bool summary;
  } cases[] = {
      {29'000'000, 5, false},  // 29 s, whatever the traffic
      {29'499'999, 5, false},  // still 29 s
      {29'500'000, 5, true},   // 29.5 s rounds away from zero to 30
      {30'000'000, 1, false},  // one active window: 5 s active
      {30'000'000, 2, true},   // two: 10 s
      {3'600'000'000, 0, false},
  };
  for (const auto& c : cases) {
    // The four idle windows must help neither condition: with one active window they still leave
    // the session short of the 10 active seconds.
    const auto stats = coveredWith(c.coveredUs, c.active, 4).summary();
    EXPECT_EQ(stats.has_value(), c.summary) << c.coveredUs << " " << c.active;
    if (stats) {
      // Five seconds for each active window, so five of them give 25 whatever the covered time is.
      EXPECT_EQ(stats->activeS, c.active * 5);
    }
  }
}

TEST(SessionStatsCollector, DurationRoundsHalvesAwayFromZero) {
  struct Case {
    std::int64_t coveredUs, seconds;
  } cases[] = {{0, 0},           {499'999, 0},     {500'000, 1},
               {30'499'999, 30}, {30'500'000, 31}, {86'400'000'000, 86'400}};
  // The last case is a whole day, whose microseconds do not fit in 32 bits.
  for (const auto& c : cases) {
    Collector collector;
    collector.coveredUs = c.coveredUs;
    EXPECT_EQ(collector.durationS(), c.seconds) << c.coveredUs;
  }
}

TEST(SessionStatsCollector, MedianOfWholeNumbers) {
  struct Case {
    std::vector<std::int64_t> values;
    std::optional<std::int64_t> median;
  } cases[] = {
      {{10, 21}, 16},                                                      // 15.5, half away from zero
      {{9, 5, 7}, 7},                                                      // sorted first
      {{42}, 42},        {{20, 10}, 15},     {{1, 2}, 2}, {{-1, -2}, -2},  // -1.5 away from zero
      {{3, 1, 4, 1}, 2}, {{}, std::nullopt},
  };
  // An even count takes the mean of the two middle values: {3, 1, 4, 1} sorts to 1, 1, 3, 4 and
  // gives (1 + 3) / 2 = 2. Halves move away from zero on both sides, so 1.5 becomes 2 and -1.5
  // becomes -2.
  for (const auto& c : cases) EXPECT_EQ(Collector::median(c.values), c.median) << c.values.size();
}

TEST(SessionStatsCollector, NinetyFifthPercentileIndex) {
  // Values 1..n shuffled: the value at sorted index i is i + 1.
  auto shuffled = [](int n) {
    std::vector<double> v;
    // Multiplying by 11 gives each value once only if n is not a multiple of 11. Keep that in mind
    // when adding a count below.
    for (int i = 0; i < n; ++i) v.push_back(static_cast<double>((i * 11) % n + 1));
    return v;
  };
  struct Case {
    int count;
    double value;
  } cases[] = {{1, 1}, {2, 2}, {19, 19}, {20, 19}, {21, 20}, {40, 38}, {100, 95}, {101, 96}};
  // The expected rank is 0.95 times the count, rounded up: 19 gives 18.05 and so the 19th value,
  // 20 gives exactly 19, 21 gives 19.95 and so the 20th.
  for (const auto& c : cases) EXPECT_EQ(Collector::p95(shuffled(c.count)), c.value) << c.count;
  EXPECT_EQ(Collector::p95({}), std::nullopt);
  // The mean of nothing is 0, while the percentile of nothing is unknown.
  EXPECT_EQ(Collector::mean({}), 0);
  EXPECT_DOUBLE_EQ(Collector::mean({1, 2, 4}), 7.0 / 3);
}

// Peaks look at all windows, but percentile and mean take only rates above 0.5, chosen for each
// direction on its own. Down keeps 3.0 and 1.0, with a mean of 2.0, and up keeps just 0.6.
TEST(SessionStatsCollector, IdleWindowsCountForThePeaksOnly) {
  Collector c;
  c.coveredUs = 60'000'000;
  c.downRates = {0.5, 0.4, 3.0, 1.0, 0.0};
  c.upRates = {0.2, 0.5, 0.6, 0.1, 0.45};
  c.activeWindows = 2;
  // Neither peak, nor a sum of them, so the summary must have copied it.
  c.capacity = 3.05;
  c.bytesIn = 2'812'500;
  c.bytesOut = 80'000;
  c.stalls = 2;
  const auto s = c.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peakDown, 3.0);
  EXPECT_EQ(s->p95Down, 3.0);  // of 3.0 and 1.0
  EXPECT_EQ(s->avgActiveDown, 2.0);
  EXPECT_EQ(s->peakUp, 0.6);
  EXPECT_EQ(s->p95Up, 0.6);  // 0.5 is not above 0.5
  EXPECT_EQ(s->avgActiveUp, 0.6);
  EXPECT_EQ(s->capacityMbps, 3.05);
  EXPECT_EQ(s->bytesIn, 2'812'500);
  EXPECT_EQ(s->bytesOut, 80'000);
  EXPECT_EQ(s->stalls, 2);
  EXPECT_EQ(s->durationS, 60);

  // No direction above 0.5: the peak stays, the percentile and mean are 0.
  c.upRates = {0.5, 0.3, 0.2, 0.1, 0.0};
  // 0.5 is the highest rate but not above the threshold, so nothing is left for the percentile and
  // the mean.
  EXPECT_EQ(c.summary()->peakUp, 0.5);
  EXPECT_EQ(c.summary()->p95Up, 0);
  EXPECT_EQ(c.summary()->avgActiveUp, 0);
}

TEST(SessionStatsCollector, RoundTripsInTheSummary) {
  struct Case {
    std::vector<std::int64_t> rtt;
    std::optional<std::int64_t> median, p95;
  } cases[] = {
      {{37}, 37, 37},  // one sample is its own median and percentile
      {{10, 21}, 16, 21},
      {{5, 9, 7}, 7, 9},
      {{}, std::nullopt, std::nullopt},
  };
  // Two samples of 10 and 21 have a median of 15.5, rounded to 16, and the percentile picks the
  // larger. Without samples both stay unknown instead of 0, which would read as a perfect
  // connection.
  for (const auto& c : cases) {
    Collector collector = coveredWith(60'000'000, 2);
    collector.rttMs.assign(c.rtt.begin(), c.rtt.end());
    const auto s = collector.summary();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rttMedianMs, c.median) << c.rtt.size();
    EXPECT_EQ(s->rttP95Ms, c.p95) << c.rtt.size();
    EXPECT_EQ(s->rttSamples, static_cast<std::int64_t>(c.rtt.size()));
  }
}

TEST(SessionStatsCollector, KeepsTheNewestRoundTrips) {
  Collector c;
  // One more sample than the collector keeps, so exactly the oldest has to go.
  for (int ms = 1; ms <= 1441; ++ms) c.addRtt(std::chrono::milliseconds(ms));
  ASSERT_EQ(c.rttMs.size(), Collector::kMaxRttSamples);
  EXPECT_EQ(c.rttMs.front(), 2);  // the first sample went
  EXPECT_EQ(c.rttMs.back(), 1441);

  Collector whole;
  whole.addRtt(1999us);
  whole.addRtt(-5ms);
  // Parts of a millisecond are cut off, not rounded: 1999 us is stored as 1.
  EXPECT_EQ(whole.rttMs, (std::deque<std::int64_t>{1, 0}));
}

TEST(SessionStatsCollector, JsonKeysInOrderWithoutUnknownRoundTrips) {
  const std::vector<std::string> all = {"durationS",   "bytesIn",    "bytesOut",     "peakDown",
                                        "peakUp",      "p95Down",    "p95Up",        "avgActiveDown",
                                        "avgActiveUp", "activeS",    "capacityMbps", "rttMedianMs",
                                        "rttP95Ms",    "rttSamples", "stalls"};
  Collector c = coveredWith(60'000'000, 2);
  c.rttMs = {30, 40};
  EXPECT_EQ(keysOf(c.summary()->toJson()), all);

  // Unknown round trips leave their keys out instead of writing null, while the sample count stays
  // in as 0.
  c.rttMs.clear();
  std::vector<std::string> noRtt = all;
  std::erase(noRtt, "rttMedianMs");
  std::erase(noRtt, "rttP95Ms");
  EXPECT_EQ(keysOf(c.summary()->toJson()), noRtt);
}

TEST(SessionStatsCollector, AnInterruptionStartsANewBaselineAndKeepsTheTotals) {
  Collector c;
  const MillisTime t0 = MillisTime(std::chrono::milliseconds(1'000'000));
  // The first sample only sets the baseline: its 100 and 10 bytes are not counted as traffic.
  c.addCounters(t0, 100, 10);
  c.addCounters(t0 + 2500ms, 400, 20);
  EXPECT_EQ(c.start, t0);
  EXPECT_EQ(c.lastOffsetUs, 2'500'000);
  EXPECT_EQ(c.lastIn, 400);

  // Each field gets a value that differs from its reset state, so the checks below can tell what
  // interrupt() clears from what it keeps.
  c.bytesIn = 300;
  c.downRates = {1.0};
  c.rttMs = {20};
  c.window = 3;
  c.windowIn = 50;
  c.lastBusy = true;
  c.recentIn = {true, false};
  c.stallRun = 1;
  c.stallArmed = true;
  c.stalls = 1;
  c.interrupt();
  // The baseline, the open window and the stall tracking are gone, because they would tie the time
  // before the break to the time after it. The totals, closed windows, samples and counted stalls
  // belong to the session and stay.
  EXPECT_FALSE(c.lastOffsetUs);
  EXPECT_FALSE(c.window);
  EXPECT_EQ(c.windowIn, 0);
  EXPECT_FALSE(c.lastBusy);
  EXPECT_TRUE(c.recentIn.empty());
  EXPECT_EQ(c.stallRun, 0);
  EXPECT_FALSE(c.stallArmed);
  EXPECT_EQ(c.bytesIn, 300);
  EXPECT_EQ(c.downRates.size(), 1u);
  EXPECT_EQ(c.rttMs.size(), 1u);
  EXPECT_EQ(c.stalls, 1);

  // The start stays the first sample's.
  c.addCounters(t0 + 9s, 500, 30);
  EXPECT_EQ(c.start, t0);
  // Offsets still count from the first sample, not from the one after the break.
  EXPECT_EQ(c.lastOffsetUs, 9'000'000);
}

const MillisTime kStatsT0 = MillisTime(std::chrono::milliseconds(1'700'000'000'000));

// `in` and `out` are totals since the counters began, not the bytes of one interval. The time is
// cut to whole milliseconds.
void feedAt(Collector& c, double seconds, std::int64_t in, std::int64_t out) {
  c.addCounters(kStatsT0 + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)), in, out);
}

// Both intervals run at 1000 bytes/s, so each full window holds 5000 bytes, which is 5000 x 8 /
// 1e6 / 5 = 0.008 Mbit/s.
TEST(SessionStatsCollector, SpreadsAnIntervalOverTheWindowsItCrosses) {
  Collector c;
  feedAt(c, 0, 0, 0);
  feedAt(c, 7, 7000, 700);
  // 5/7 of the bytes went to window 0, closed at the 7-s sample; 2/7 sit in
  // the open window 1.
  ASSERT_EQ(c.downRates.size(), 1u);
  EXPECT_DOUBLE_EQ(c.downRates[0], 5000.0 * 8 / 1e6 / 5);
  EXPECT_DOUBLE_EQ(c.upRates[0], 500.0 * 8 / 1e6 / 5);
  EXPECT_EQ(c.window, 1);
  EXPECT_DOUBLE_EQ(c.windowIn, 2000);
  EXPECT_DOUBLE_EQ(c.windowOut, 200);
  feedAt(c, 12, 12000, 1200);
  // Window 1 gets 3/5 of the next 5000 bytes and closes; window 2 is open.
  ASSERT_EQ(c.downRates.size(), 2u);
  // The 2000 bytes left from the first interval plus 3000 of the second.
  EXPECT_DOUBLE_EQ(c.downRates[1], 5000.0 * 8 / 1e6 / 5);
  EXPECT_EQ(c.window, 2);
  EXPECT_DOUBLE_EQ(c.windowIn, 2000);
  EXPECT_EQ(c.bytesIn, 12000);
  EXPECT_EQ(c.bytesOut, 1200);
  // Covered time and byte totals include the open window. The rates wait until it closes.
  EXPECT_EQ(c.coveredUs, 12'000'000);
  EXPECT_DOUBLE_EQ(c.peakDown(), 0.008);
  EXPECT_DOUBLE_EQ(c.lastWindowDown(), 0.008);
}

TEST(SessionStatsCollector, ACounterRestartCountsNothingAndClearsTheStallState) {
  Collector c;
  feedAt(c, 0, 0, 0);
  feedAt(c, 5, 5'000'000, 10'000);   // a busy window
  feedAt(c, 10, 5'000'000, 20'000);  // a stalled one: the run has begun
  ASSERT_EQ(c.stallRun, 1);
  ASSERT_TRUE(c.stallArmed);
  feedAt(c, 15, 100, 30);  // the engine's counters started again
  // A total below the last one means a restart, so no bytes are added, yet the 5 s still count as
  // covered.
  EXPECT_EQ(c.bytesIn, 5'000'000);
  EXPECT_EQ(c.bytesOut, 20'000);
  EXPECT_EQ(c.coveredUs, 15'000'000);
  EXPECT_EQ(c.stallRun, 0);
  EXPECT_FALSE(c.stallArmed);
  EXPECT_FALSE(c.lastBusy);
  EXPECT_TRUE(c.recentIn.empty());
  EXPECT_EQ(c.lastIn, 100);
  // The new values are the baseline: the next interval counts from them.
  feedAt(c, 20, 600, 530);
  // 600 - 100 = 500 new bytes on top of the earlier 5,000,000.
  EXPECT_EQ(c.bytesIn, 5'000'500);
  EXPECT_EQ(c.bytesOut, 20'500);
  EXPECT_EQ(c.stalls, 0);
}

TEST(SessionStatsCollector, TwoStalledWindowsAfterTrafficCountOneStall) {
  // Each window: bytes received, bytes sent.
  struct Window {
    std::int64_t in;
    std::int64_t out;
  };
  // 2,000,000 bytes in 5 s are 3.2 Mbit/s.
  const Window busy{2'000'000, 50'000};
  const Window trickle{1000, 100};  // received something, not busy
  // A stalled window receives nothing and sends at least 2000 bytes. Two in a row make one stall,
  // provided something was received in the six windows before the run.
  const Window stalled{0, 2000};
  const Window quiet{0, 1999};  // below the bytes a stall needs
  const Window idle{0, 0};
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::int64_t stalls;
  } cases[] = {
      {"busy then two stalled", {busy, stalled, stalled}, 1},
      {"a third stalled window counts nothing more", {busy, stalled, stalled, stalled}, 1},
      {"one stalled window is no stall", {busy, stalled, busy, stalled}, 0},
      {"too little sent", {busy, quiet, quiet}, 0},
      {"nothing flowed before the run", {idle, stalled, stalled}, 0},
      {"bytes received six windows back arm it",
       {trickle, idle, idle, idle, idle, idle, stalled, stalled},
       1},
      {"seven windows back they are forgotten",
       {trickle, idle, idle, idle, idle, idle, idle, stalled, stalled},
       0},
      {"two runs, two stalls", {busy, stalled, stalled, busy, stalled, stalled}, 2},
  };
  // In the six-window case the trickle is window 0 and the run starts at window 6, so it is just
  // within reach. One more idle window moves the start to 7, and only windows 1 to 6 are looked
  // at.
  for (const auto& k : cases) {
    Collector c;
    std::int64_t in = 0;
    std::int64_t out = 0;
    feedAt(c, 0, in, out);
    for (std::size_t i = 0; i < k.windows.size(); ++i) {
      in += k.windows[i].in;
      out += k.windows[i].out;
      // Samples fall exactly on window borders, so each interval fills and closes one window and
      // no bytes spill into the next.
      feedAt(c, 5.0 * static_cast<double>(i + 1), in, out);
    }
    EXPECT_EQ(c.stalls, k.stalls) << k.name;
    // Idle and stalled windows store a rate too, so there is one for each window fed.
    EXPECT_EQ(c.downRates.size(), k.windows.size()) << k.name;
  }
}

TEST(SessionStatsCollector, IgnoresSamplesThatCannotBeCounted) {
  struct Case {
    const char* name;
    double seconds;
    std::int64_t in;
    std::int64_t out;
  } cases[] = {
      {"earlier than the last", 3, 9000, 900},    {"at the same time", 4, 9000, 900},
      {"a negative byte count in", 8, -1, 900},   {"a negative byte count out", 8, 9000, -5},
      {"before the first sample", -2, 9000, 900},
  };
  for (const auto& k : cases) {
    Collector c;
    feedAt(c, 0, 0, 0);
    feedAt(c, 4, 4000, 400);
    // A copy taken after two good samples. A rejected sample must change neither the totals nor
    // the baseline, or the next good one would be measured from a wrong point.
    const Collector before = c;
    feedAt(c, k.seconds, k.in, k.out);
    EXPECT_EQ(c.lastOffsetUs, before.lastOffsetUs) << k.name;
    EXPECT_EQ(c.lastIn, before.lastIn) << k.name;
    EXPECT_EQ(c.bytesIn, before.bytesIn) << k.name;
    EXPECT_EQ(c.coveredUs, before.coveredUs) << k.name;
    EXPECT_EQ(c.downRates, before.downRates) << k.name;
  }
}

TEST(SessionStatsCollector, AGapOfMoreThanAnHourIsABreakNotTraffic) {
  Collector c;
  feedAt(c, 0, 0, 0);
  feedAt(c, 3, 3000, 300);
  // 3601 s, one more than the hour that is still spread. Unlike a counter restart, this adds no
  // covered time.
  feedAt(c, 3 + 3601, 9'000'000, 900);
  // Nothing spread over the gap's 720 windows: a new baseline instead.
  EXPECT_EQ(c.coveredUs, 3'000'000);
  EXPECT_EQ(c.bytesIn, 3000);
  // The window open at 3 s was never full, so it leaves no rate behind.
  EXPECT_TRUE(c.downRates.empty());
  EXPECT_EQ(c.lastIn, 9'000'000);
  feedAt(c, 3 + 3601 + 2, 9'002'000, 900);
  // 3000 from before the gap and 2000 since the new baseline.
  EXPECT_EQ(c.bytesIn, 5000);
}

TEST(SessionStatsCollector, ANegativeRoundTripIsStoredAsZero) {
  Collector c;
  c.addRtt(std::chrono::microseconds(-3000));
  // 41.9 ms is cut to 41, unlike the session's duration, which is rounded.
  c.addRtt(std::chrono::microseconds(41'900));
  EXPECT_EQ(c.rttMs, (std::deque<std::int64_t>{0, 41}));
}

}  // namespace
}  // namespace qb
