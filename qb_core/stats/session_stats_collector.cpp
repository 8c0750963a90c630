#include "qb_core/stats/session_stats_collector.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qb {
namespace {

// Index of the 95th percentile in `count` sorted values: ceil(count x 0.95)
// - 1, in whole numbers so that 20 values give exactly 18.
std::size_t p95Index(std::size_t count) noexcept {
  const std::size_t rank = (count * 95 + 99) / 100;
  return rank == 0 ? 0 : std::min(rank - 1, count - 1);
}

std::optional<std::int64_t> medianOfSorted(const std::vector<std::int64_t>& sorted) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  const std::int64_t sum = sorted[mid - 1] + sorted[mid];
  // Integer division truncates towards zero: one more step away from zero
  // first rounds an odd sum's half away from zero.
  return sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2;
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

std::vector<double> activeOf(const std::vector<double>& rates) {
  std::vector<double> out;
  out.reserve(rates.size());
  std::copy_if(rates.begin(), rates.end(), std::back_inserter(out),
               [](double r) { return r > SessionStatsCollector::kActiveMbps; });
  return out;
}

}  // namespace

void SessionStatsCollector::addCounters(MillisTime at, std::int64_t in, std::int64_t out) {
  if (!start) start = at;
  lastOffsetUs = std::chrono::duration_cast<std::chrono::microseconds>(at - *start).count();
  lastIn = in;
  lastOut = out;
}

void SessionStatsCollector::interrupt() {
  lastOffsetUs.reset();
  window.reset();
  windowIn = 0;
  windowOut = 0;
  lastBusy = false;
  recentIn.clear();
  stallRun = 0;
  stallArmed = false;
}

void SessionStatsCollector::addRtt(std::chrono::microseconds rtt) {
  rttMs.push_back(std::max<std::int64_t>(rtt.count() / 1000, 0));
  while (rttMs.size() > kMaxRttSamples) rttMs.pop_front();
}

std::int64_t SessionStatsCollector::durationS() const noexcept {
  return std::llround(static_cast<double>(coveredUs) / 1e6);
}

std::optional<SessionStats> SessionStatsCollector::summary() const {
  if (durationS() < kMinDurationS || activeS() < kMinActiveS) return std::nullopt;
  const std::vector<double> downs = activeOf(downRates);
  const std::vector<double> ups = activeOf(upRates);
  SessionStats s;
  s.durationS = durationS();
  s.bytesIn = bytesIn;
  s.bytesOut = bytesOut;
  s.peakDown = largest(downRates);
  s.peakUp = largest(upRates);
  s.p95Down = p95(downs).value_or(0);
  s.p95Up = p95(ups).value_or(0);
  s.avgActiveDown = mean(downs);
  s.avgActiveUp = mean(ups);
  s.activeS = activeS();
  s.capacityMbps = capacity;
  if (!rttMs.empty()) {
    // One sort serves the median and the percentile.
    std::vector<std::int64_t> sorted(rttMs.begin(), rttMs.end());
    std::sort(sorted.begin(), sorted.end());
    s.rttMedianMs = medianOfSorted(sorted);
    s.rttP95Ms = sorted[p95Index(sorted.size())];
  }
  s.rttSamples = static_cast<std::int64_t>(rttMs.size());
  s.stalls = stalls;
  return s;
}

std::optional<std::int64_t> SessionStatsCollector::median(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  return medianOfSorted(values);
}

double SessionStatsCollector::mean(const std::vector<double>& values) noexcept {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::optional<double> SessionStatsCollector::p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(p95Index(values.size()));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace qb
