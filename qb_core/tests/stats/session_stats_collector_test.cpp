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
  c.activeWindows = active;
  return c;
}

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
    const auto stats = coveredWith(c.coveredUs, c.active, 4).summary();
    EXPECT_EQ(stats.has_value(), c.summary) << c.coveredUs << " " << c.active;
    if (stats) {
      EXPECT_EQ(stats->activeS, c.active * 5);
    }
  }
}

TEST(SessionStatsCollector, DurationRoundsHalvesAwayFromZero) {
  struct Case {
    std::int64_t coveredUs, seconds;
  } cases[] = {{0, 0},           {499'999, 0},     {500'000, 1},
               {30'499'999, 30}, {30'500'000, 31}, {86'400'000'000, 86'400}};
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
  for (const auto& c : cases) EXPECT_EQ(Collector::median(c.values), c.median) << c.values.size();
}

TEST(SessionStatsCollector, NinetyFifthPercentileIndex) {
  // Values 1..n shuffled: the value at sorted index i is i + 1.
  auto shuffled = [](int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<double>((i * 11) % n + 1));
    return v;
  };
  struct Case {
    int count;
    double value;
  } cases[] = {{1, 1}, {2, 2}, {19, 19}, {20, 19}, {21, 20}, {40, 38}, {100, 95}, {101, 96}};
  for (const auto& c : cases) EXPECT_EQ(Collector::p95(shuffled(c.count)), c.value) << c.count;
  EXPECT_EQ(Collector::p95({}), std::nullopt);
  EXPECT_EQ(Collector::mean({}), 0);
  EXPECT_DOUBLE_EQ(Collector::mean({1, 2, 4}), 7.0 / 3);
}

TEST(SessionStatsCollector, IdleWindowsCountForThePeaksOnly) {
  Collector c;
  c.coveredUs = 60'000'000;
  c.downRates = {0.5, 0.4, 3.0, 1.0, 0.0};
  c.upRates = {0.2, 0.5, 0.6, 0.1, 0.45};
  c.activeWindows = 2;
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
  for (int ms = 1; ms <= 1441; ++ms) c.addRtt(std::chrono::milliseconds(ms));
  ASSERT_EQ(c.rttMs.size(), Collector::kMaxRttSamples);
  EXPECT_EQ(c.rttMs.front(), 2);  // the first sample went
  EXPECT_EQ(c.rttMs.back(), 1441);

  Collector whole;
  whole.addRtt(1999us);
  whole.addRtt(-5ms);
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

  c.rttMs.clear();
  std::vector<std::string> noRtt = all;
  std::erase(noRtt, "rttMedianMs");
  std::erase(noRtt, "rttP95Ms");
  EXPECT_EQ(keysOf(c.summary()->toJson()), noRtt);
}

TEST(SessionStatsCollector, AnInterruptionStartsANewBaselineAndKeepsTheTotals) {
  Collector c;
  const MillisTime t0 = MillisTime(std::chrono::milliseconds(1'000'000));
  c.addCounters(t0, 100, 10);
  c.addCounters(t0 + 2500ms, 400, 20);
  EXPECT_EQ(c.start, t0);
  EXPECT_EQ(c.lastOffsetUs, 2'500'000);
  EXPECT_EQ(c.lastIn, 400);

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
  EXPECT_EQ(c.lastOffsetUs, 9'000'000);
}

}  // namespace
}  // namespace qb
