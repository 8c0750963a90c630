/*
 * Pure arithmetic behind the progress dial: percentage, easing, sweep and sizes, with no state or
 * widget.
 */
#include "app/ui/kit/onb_dial_model.hpp"

#include <algorithm>
#include <cmath>

namespace qb::app {

std::optional<int> dialPercent(int percentage) {
  if (percentage < 1) return std::nullopt;
  return std::min(percentage, 100);
}

double easeOutExpo(double t) {
  // The negated test also sends NaN to 0.
  if (!(t > 0.0)) return 0.0;
  if (t >= 1.0) return 1.0;
  return 1.0 - std::pow(2.0, -10.0 * t);
}

double dialArcValue(double from, double to, std::chrono::milliseconds elapsed) {
  // At 300 of 600 ms, t is 0.5 and the ease 1 - 2^-5 = 0.96875: from 0.2 to 0.6 the arc is already
  // at 0.5875.
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(kDialArcDuration.count());
  return from + (to - from) * easeOutExpo(t);
}

double dialSweepDegrees(double value) {
  if (!(value > 0.0)) return 0.0;
  return 360.0 * std::min(value, 1.0);
}

DialGeometry dialGeometry(double width, double height) {
  const double u = std::min(width, height) / kDialUnits;
  return {u, width / 2, height / 2, 38.5 * u, 42.5 * u, 1.2 * u, 33 * u, 7 * u};
}

}  // namespace qb::app
