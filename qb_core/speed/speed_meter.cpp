/*
 * Turns cumulative byte counters into rates. Each accepted reading is compared with the stored
 * baseline, yields one sample, adds to the totals and peaks, and then becomes the next baseline.
 * SpeedView::of copies the results into a value that later readings do not change.
 */
#include "qb_core/speed/speed_meter.hpp"

#include <algorithm>

namespace qb {

void SpeedMeter::add(WallTime time, std::int64_t bytesIn, std::int64_t bytesOut) {
  // The first reading, or the first after forgetBaseline(), only sets the baseline and yields no
  // sample.
  if (!_lastAt) {
    _lastAt = time;
    _lastIn = bytesIn;
    _lastOut = bytesOut;
    return;
  }
  // Rejecting equal or earlier times also keeps the divisor below positive.
  if (time <= *_lastAt) return;
  const auto gapUs = std::chrono::duration_cast<std::chrono::microseconds>(time - *_lastAt).count();
  // A counter that went down means the engine started counting again: the
  // reading rebases at once, with a sample of nothing rather than a negative
  // rate or a wrong one.
  const bool counterReset = bytesIn < _lastIn || bytesOut < _lastOut;
  // A skipped reading leaves the baseline alone, so its bytes are counted later: with readings at
  // 0, 300 and 600 ms, the third covers the full 600 ms.
  if (!counterReset && gapUs < std::chrono::microseconds(kMinGap).count()) return;
  const std::int64_t deltaIn = counterReset ? 0 : bytesIn - _lastIn;
  const std::int64_t deltaOut = counterReset ? 0 : bytesOut - _lastOut;
  const double seconds = static_cast<double>(gapUs) / 1'000'000.0;
  const SpeedSample sample{time, static_cast<double>(deltaIn) / seconds,
                           static_cast<double>(deltaOut) / seconds};
  _samples.push_back(sample);
  _totalDown += deltaIn;
  _totalUp += deltaOut;
  _elapsedUs += gapUs;
  _peakDown = std::max(_peakDown, sample.down);
  _peakUp = std::max(_peakUp, sample.up);
  _lastAt = time;
  _lastIn = bytesIn;
  _lastOut = bytesOut;
  const WallTime oldest = time - kWindow;
  // A sample exactly 60 seconds old is already dropped.
  std::erase_if(_samples, [oldest](const SpeedSample& s) { return s.time <= oldest; });
}

void SpeedMeter::reset() { *this = SpeedMeter(); }

// Divides by the time between accepted readings only, so a pause bridged by forgetBaseline() does
// not lower the average.
double SpeedMeter::averageDown() const noexcept {
  return _elapsedUs == 0 ? 0
                         : static_cast<double>(_totalDown) / (static_cast<double>(_elapsedUs) / 1'000'000.0);
}

double SpeedMeter::averageUp() const noexcept {
  return _elapsedUs == 0 ? 0
                         : static_cast<double>(_totalUp) / (static_cast<double>(_elapsedUs) / 1'000'000.0);
}

double SpeedMeter::windowMaxDown() const noexcept {
  double m = 0;
  for (const auto& s : _samples) m = std::max(m, s.down);
  return m;
}

double SpeedMeter::windowMaxUp() const noexcept {
  double m = 0;
  for (const auto& s : _samples) m = std::max(m, s.up);
  return m;
}

SpeedView SpeedView::of(const SpeedMeter& meter, bool warmingUp) {
  SpeedView v;
  v.samples = meter.samples();
  v.currentDown = meter.currentDown();
  v.currentUp = meter.currentUp();
  v.averageDown = meter.averageDown();
  v.averageUp = meter.averageUp();
  v.peakDown = meter.peakDown();
  v.peakUp = meter.peakUp();
  const double maxDown = meter.windowMaxDown();
  const double maxUp = meter.windowMaxUp();
  v.scaleMax = maxDown > maxUp ? maxDown : maxUp;
  v.warmingUp = warmingUp;
  return v;
}

}  // namespace qb
