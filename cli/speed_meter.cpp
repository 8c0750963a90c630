/*
 * Keeps one sample and the two rates, measuring each accepted sample against the one before.
 */
#include "cli/speed_meter.hpp"

namespace qb::cli {

void SpeedMeter::add(Time at, std::int64_t bytesIn, std::int64_t bytesOut) {
  if (!_last) {
    _last = Sample{at, bytesIn, bytesOut};
    return;
  }
  const bool backwards = bytesIn < _last->in || bytesOut < _last->out;
  if (backwards) {
    _last = Sample{at, bytesIn, bytesOut};
    _down = _up = 0;
    return;
  }
  const auto dt = at - _last->at;
  // _last stays as it is, so samples at 0, 300 and 600 ms give a rate over the full 600.
  if (dt < std::chrono::milliseconds(500)) return;
  const double secs = std::chrono::duration<double>(dt).count();
  _down = static_cast<double>(bytesIn - _last->in) / secs;
  _up = static_cast<double>(bytesOut - _last->out) / secs;
  _last = Sample{at, bytesIn, bytesOut};
}

}  // namespace qb::cli
