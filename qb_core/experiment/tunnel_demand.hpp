#pragma once

// What the tunnel carried over the last ten seconds: (time, byte total)
// points of the session's counters, for the experiment driver's question
// whether the tunnel is quiet enough to test.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qb {

class TunnelDemand {
 public:
  static constexpr std::int64_t kWindowMs = 10'000;

  // One point: milliseconds since the first connected sample and the
  // in + out byte total. A total below the last one means the counters
  // restarted: the window starts again from this point. Points older than
  // the window before this one are dropped.
  void add(std::int64_t offsetMs, std::int64_t totalBytes);
  // Bits per second across the window at `nowMs` (same timeline): points
  // older than the window before it are left out; none with fewer than two
  // points left or when they span less than half the window.
  std::optional<double> bps(std::int64_t nowMs) const;
  const std::deque<std::pair<std::int64_t, std::int64_t>>& points() const noexcept { return _points; }

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> _points;
};

}  // namespace qb
