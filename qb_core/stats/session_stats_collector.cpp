/*
 * Adds up running byte counters and round-trip samples and reduces them to one summary. Each
 * counter sample becomes a difference from the one before, spread() shares it out over five-second
 * windows, and closeWindow() turns a full window into rates, capacity, activity and stalls. The
 * windows lie on a grid counted from the first sample, which an interruption does not move. The
 * summary only reads this state, so it can be taken between samples and more than once.
 */
#include "qb_core/stats/session_stats_collector.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qb {
namespace {

// Index of the 95th percentile in `count` sorted values: ceil(count x 0.95)
// - 1, in whole numbers so that 20 values give exactly 18.
std::size_t p95Index(std::size_t count) noexcept {
  // Adding 99 before dividing rounds up: 20 values give 1999 / 100 = 19, index 18; one value gives
  // rank 1, index 0.
  const std::size_t rank = (count * 95 + 99) / 100;
  return rank == 0 ? 0 : std::min(rank - 1, count - 1);
}

std::optional<std::int64_t> medianOfSorted(const std::vector<std::int64_t>& sorted) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  // The middle pair 3 and 4 sums to 7 and gives 4; an even sum such as 8 becomes 9 / 2 and still
  // gives 4.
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
  if (in < 0 || out < 0) return;
  if (!start) start = at;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(at - *start).count();
  if (now < 0) return;
  if (lastOffsetUs && now <= *lastOffsetUs) return;
  // Clears lastOffsetUs, so the block below is skipped and this sample only sets the new baseline.
  if (lastOffsetUs && now - *lastOffsetUs > kMaxGapUs) interrupt();
  if (lastOffsetUs) {
    const bool restarted = in < lastIn || out < lastOut;
    const std::int64_t dIn = restarted ? 0 : in - lastIn;
    const std::int64_t dOut = restarted ? 0 : out - lastOut;
    coveredUs += now - *lastOffsetUs;
    bytesIn += dIn;
    bytesOut += dOut;
    // Runs after a restart too, with 0 bytes, so that windows still close as time passes.
    // resetStall() follows it, or the windows closed here would leave their marks in the fresh
    // stall state.
    spread(*lastOffsetUs, now, dIn, dOut);
    if (restarted) resetStall();
  }
  lastOffsetUs = now;
  lastIn = in;
  lastOut = out;
}

void SessionStatsCollector::spread(std::int64_t from, std::int64_t to, std::int64_t in, std::int64_t out) {
  const auto interval = static_cast<double>(to - from);
  // With 8000 bytes between 4 s and 12 s, 1000 complete window 0, 5000 fill window 1 and 2000 wait
  // in window 2, which stays open.
  for (std::int64_t t = from; t < to;) {
    const std::int64_t index = t / kWindowUs;
    const std::int64_t boundary = (index + 1) * kWindowUs;
    const std::int64_t end = std::min(to, boundary);
    if (window != index) {
      window = index;
      windowIn = 0;
      windowOut = 0;
    }
    const double share = static_cast<double>(end - t) / interval;
    windowIn += static_cast<double>(in) * share;
    windowOut += static_cast<double>(out) * share;
    if (end == boundary) closeWindow();
    t = end;
  }
}

void SessionStatsCollector::closeWindow() {
  const bool received = windowIn > 0;
  const bool stalled = !received && windowOut >= kStallOutBytes;
  const double seconds = static_cast<double>(kWindowS);
  const double down = windowIn * 8 / 1e6 / seconds;
  const double up = windowOut * 8 / 1e6 / seconds;
  downRates.push_back(down);
  upRates.push_back(up);
  // Both rates come from the same window, so the result can be below peakDown + peakUp / 2, whose
  // peaks may lie in different windows.
  capacity = std::max(capacity, down + up / 2);
  if (down > kActiveMbps || up > kActiveMbps) ++activeWindows;
  if (stalled) {
    // Decided only at the first stalled window of a run, while lastBusy and recentIn still
    // describe the windows before it; both are updated further down.
    if (stallRun == 0)
      stallArmed = lastBusy || std::find(recentIn.begin(), recentIn.end(), true) != recentIn.end();
    ++stallRun;
    // Equality counts a run once, however long it lasts; another stall needs a window in between
    // that is not stalled.
    if (stallRun == kStallWindows && stallArmed) ++stalls;
  } else {
    stallRun = 0;
    stallArmed = false;
  }
  lastBusy = down + up > kBusyMbps;
  recentIn.push_back(received);
  while (recentIn.size() > kRecentWindows) recentIn.pop_front();
  window.reset();
  windowIn = 0;
  windowOut = 0;
}

void SessionStatsCollector::resetStall() {
  lastBusy = false;
  recentIn.clear();
  stallRun = 0;
  stallArmed = false;
}

void SessionStatsCollector::interrupt() {
  lastOffsetUs.reset();
  window.reset();
  windowIn = 0;
  windowOut = 0;
  resetStall();
}

double SessionStatsCollector::peakDown() const noexcept { return largest(downRates); }

void SessionStatsCollector::addRtt(std::chrono::microseconds rtt) {
  rttMs.push_back(std::max<std::int64_t>(rtt.count() / 1000, 0));
  while (rttMs.size() > kMaxRttSamples) rttMs.pop_front();
}

std::int64_t SessionStatsCollector::durationS() const noexcept {
  return std::llround(static_cast<double>(coveredUs) / 1e6);
}

std::optional<SessionStats> SessionStatsCollector::summary() const {
  // Covered time is rounded before the test, so 29.5 s already passes as 30.
  if (durationS() < kMinDurationS || activeS() < kMinActiveS) return std::nullopt;
  // Percentiles and averages use these filtered lists, the peaks use every closed window: a
  // direction that stays at 0.4 Mbit/s has a peak of 0.4 but a percentile of 0.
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
  // Puts the right value at this one position without a full sort. It reorders the function's own
  // copy, so the caller's list keeps its order.
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace qb
