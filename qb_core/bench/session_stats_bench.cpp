// The cost of summarising a whole day's session (17,280 five-second windows,
// 1,440 round trips), beside sorting the same samples once: the floor of any
// summary that takes percentiles.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qb_core/stats/session_stats_collector.hpp"

namespace {

constexpr int kDayWindows = 24 * 3600 / 5;

// A day of mixed use: about a third of the windows idle (at or below
// 0.5 Mbit/s), the rest spread up to 80 Mbit/s down; round trips 20 to 140 ms.
qb::SessionStatsCollector dayOfTraffic() {
  qb::SessionStatsCollector c;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  c.downRates.reserve(kDayWindows);
  c.upRates.reserve(kDayWindows);
  for (int i = 0; i < kDayWindows; ++i) {
    const bool idle = next() % 3 == 0;
    const double down = idle ? (next() % 50) / 100.0 : 0.6 + (next() % 8000) / 100.0;
    const double up = idle ? (next() % 50) / 100.0 : (next() % 1000) / 100.0;
    c.downRates.push_back(down);
    c.upRates.push_back(up);
    c.capacity = std::max(c.capacity, down + up / 2);
    if (down > qb::SessionStatsCollector::kActiveMbps || up > qb::SessionStatsCollector::kActiveMbps)
      ++c.activeWindows;
  }
  c.coveredUs = std::int64_t{kDayWindows} * 5'000'000;
  c.bytesIn = 400'000'000'000;
  c.bytesOut = 30'000'000'000;
  for (std::size_t i = 0; i < qb::SessionStatsCollector::kMaxRttSamples; ++i)
    c.rttMs.push_back(20 + next() % 120);
  c.stalls = 7;
  return c;
}

const qb::SessionStatsCollector& day() {
  static const qb::SessionStatsCollector kept = dayOfTraffic();
  return kept;
}

void BM_SummaryOfADay(benchmark::State& state) {
  const auto& c = day();
  for (auto _ : state) {
    auto stats = c.summary();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_SummaryOfADay)->Unit(benchmark::kMicrosecond);

// Copies and sorts the day's down rates, up rates and round trips once each.
void BM_SortTheDaysSamplesOnce(benchmark::State& state) {
  const auto& c = day();
  for (auto _ : state) {
    std::vector<double> downs = c.downRates;
    std::vector<double> ups = c.upRates;
    std::vector<std::int64_t> rtt(c.rttMs.begin(), c.rttMs.end());
    std::sort(downs.begin(), downs.end());
    std::sort(ups.begin(), ups.end());
    std::sort(rtt.begin(), rtt.end());
    benchmark::DoNotOptimize(downs.data());
    benchmark::DoNotOptimize(ups.data());
    benchmark::DoNotOptimize(rtt.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SortTheDaysSamplesOnce)->Unit(benchmark::kMicrosecond);

}  // namespace
