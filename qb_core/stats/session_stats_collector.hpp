#pragma once

// What one session's engine counters and round-trip samples add up to:
// five-second traffic windows and the round trips of the session, with the
// summary that the session record keeps under "session". One collector per
// session, on the loop's thread. The fields are the record itself: the
// counter intake writes them, the summary reads them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "qb_core/stats/session_stats.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

class SessionStatsCollector {
 public:
  // Round-trip samples kept, the oldest dropped first: a day at one a minute.
  static constexpr std::size_t kMaxRttSamples = 1440;
  static constexpr std::int64_t kWindowS = 5;
  // A window above this rate (Mbit/s) in either direction is active; only
  // active windows count for the percentiles and the averages.
  static constexpr double kActiveMbps = 0.5;
  // The summary needs this much covered time and active time.
  static constexpr std::int64_t kMinDurationS = 30;
  static constexpr std::int64_t kMinActiveS = 10;
  static constexpr std::int64_t kWindowUs = kWindowS * 1'000'000;
  // A window that received nothing while this many bytes or more went out
  // is stalled; two stalled windows in a row after traffic are one stall.
  static constexpr double kStallOutBytes = 2000;
  static constexpr int kStallWindows = 2;
  // A window above this down + up rate (Mbit/s) is busy.
  static constexpr double kBusyMbps = 1.0;
  // Windows remembered for whether anything was received.
  static constexpr std::size_t kRecentWindows = 6;
  // A gap between samples longer than this is a break, not traffic to
  // spread: the sample becomes a new baseline (it also bounds the windows
  // one sample can close).
  static constexpr std::int64_t kMaxGapUs = 3600LL * 1'000'000;

  // Time of the first counter sample.
  std::optional<MillisTime> start;
  // The last counter sample, in µs from `start`; none before the first and
  // after an interruption (the next sample is a new baseline).
  std::optional<std::int64_t> lastOffsetUs;
  std::int64_t lastIn = 0;
  std::int64_t lastOut = 0;
  // Time covered by consecutive samples, and the bytes counted in it.
  std::int64_t coveredUs = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  // The open window (whole windows since `start`) and the bytes spread into it.
  std::optional<std::int64_t> window;
  double windowIn = 0;
  double windowOut = 0;
  // Mbit/s of every closed window.
  std::vector<double> downRates;
  std::vector<double> upRates;
  // The largest down + up / 2 of any closed window, Mbit/s.
  double capacity = 0;
  std::int64_t activeWindows = 0;
  // The stall state: the last closed window was busy, which of the last six
  // received anything, stalled windows in a row, traffic before the run.
  bool lastBusy = false;
  std::deque<bool> recentIn;
  int stallRun = 0;
  bool stallArmed = false;
  std::int64_t stalls = 0;
  // Whole milliseconds, oldest first.
  std::deque<std::int64_t> rttMs;

  // One engine counter sample. The first sets `start`; the bytes since the
  // last sample are spread over the windows the interval crosses, in
  // proportion to time, and each window whose end is reached is closed.
  // Counters below their last values mean the counters restarted: nothing
  // is counted for that interval and the stall state starts afresh. A
  // sample not after the last one, before `start` or with a negative count
  // is ignored.
  void addCounters(MillisTime at, std::int64_t in, std::int64_t out);
  // A break in the counters (an engine reconnect, traffic warming up): the
  // next sample is a new baseline; the open window and the stall state go.
  // Totals, closed windows and round trips stay.
  void interrupt();
  // One round trip in whole milliseconds (a negative one as 0); past
  // kMaxRttSamples the oldest goes.
  void addRtt(std::chrono::microseconds rtt);

  // None when the session is too short (under 30 s covered) or too idle
  // (fewer than two active windows).
  std::optional<SessionStats> summary() const;
  // Covered time to the nearest second, halves away from zero.
  std::int64_t durationS() const noexcept;
  std::int64_t activeS() const noexcept { return activeWindows * kWindowS; }
  // The largest window download rate and the last window's, 0 without one.
  double peakDown() const noexcept;
  double lastWindowDown() const noexcept { return downRates.empty() ? 0.0 : downRates.back(); }

  // Odd count: the middle value; even: the mean of the two middle values,
  // halves away from zero. None for no values.
  static std::optional<std::int64_t> median(std::vector<std::int64_t> values);
  // 0 for no values.
  static double mean(const std::vector<double>& values) noexcept;
  // The value at index ceil(count x 0.95) - 1 of the sorted values; none for
  // no values.
  static std::optional<double> p95(std::vector<double> values);

 private:
  void spread(std::int64_t from, std::int64_t to, std::int64_t in, std::int64_t out);
  void closeWindow();
  void resetStall();
};

}  // namespace qb
