#pragma once

// Live tunnel rates from the engine's cumulative byte counters: each status
// report adds a reading; readings closer than half a second are skipped, so
// a burst of reports does not make a jumpy chart. Samples older than a
// minute are dropped; totals and peaks last until reset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qb {

using WallTime = std::chrono::system_clock::time_point;

struct SpeedSample {
  WallTime time;
  double down = 0;  // bytes per second since the previous accepted reading
  double up = 0;
  bool operator==(const SpeedSample&) const = default;
};

class SpeedMeter {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::milliseconds kMinGap{500};

  void add(WallTime time, std::int64_t bytesIn, std::int64_t bytesOut);
  void reset();
  // The next reading becomes a new baseline; samples, totals and peaks stay.
  void forgetBaseline() noexcept { _lastAt.reset(); }

  double currentDown() const noexcept { return _samples.empty() ? 0 : _samples.back().down; }
  double currentUp() const noexcept { return _samples.empty() ? 0 : _samples.back().up; }
  double averageDown() const noexcept;
  double averageUp() const noexcept;
  double windowMaxDown() const noexcept;
  double windowMaxUp() const noexcept;
  double peakDown() const noexcept { return _peakDown; }
  double peakUp() const noexcept { return _peakUp; }
  std::int64_t totalDown() const noexcept { return _totalDown; }
  std::int64_t totalUp() const noexcept { return _totalUp; }
  std::int64_t elapsedUs() const noexcept { return _elapsedUs; }
  const std::vector<SpeedSample>& samples() const noexcept { return _samples; }
  const std::optional<WallTime>& lastAt() const noexcept { return _lastAt; }

 private:
  std::vector<SpeedSample> _samples;
  std::optional<WallTime> _lastAt;
  std::int64_t _elapsedUs = 0;
  std::int64_t _lastIn = 0;
  std::int64_t _lastOut = 0;
  std::int64_t _totalDown = 0;
  std::int64_t _totalUp = 0;
  double _peakDown = 0;
  double _peakUp = 0;
};

// What the speed screens draw: an immutable snapshot of a meter.
struct SpeedView {
  std::vector<SpeedSample> samples;
  double currentDown = 0;
  double currentUp = 0;
  double averageDown = 0;
  double averageUp = 0;
  double peakDown = 0;
  double peakUp = 0;
  double scaleMax = 0;  // the chart's top: the larger of the two window maxima
  bool warmingUp = false;

  static SpeedView of(const SpeedMeter& meter, bool warmingUp = false);
  bool operator==(const SpeedView&) const = default;
};

}  // namespace qb
