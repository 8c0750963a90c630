#pragma once

// The sign-up progress dial without a display: the percentage it shows,
// the ease of its arc and the geometry of its painter. The painter works
// in units of the shorter side / 88 around the centre: 48 ticks from three
// o'clock between radii 38.5 and 42.5 (stroke 1.2), a track of radius 33
// (stroke 7), and the arc on the track from twelve o'clock clockwise.

#include <chrono>
#include <optional>

namespace qb::app {

inline constexpr std::chrono::milliseconds kDialArcDuration{600};
inline constexpr int kDialTicks = 48;
inline constexpr double kDialUnits = 88.0;

// The percentage shown: none below 1 (the dial then draws nothing and
// takes no space), 100 for anything above.
std::optional<int> dialPercent(int percentage);

// The exponential ease-out: 1 - 2^(-10 t) for t in (0, 1), exactly 0 and 1
// at the ends; t is clamped.
double easeOutExpo(double t);

// The arc's value `elapsed` into its animation from `from` to `to`
// (fractions of the ring).
double dialArcValue(double from, double to, std::chrono::milliseconds elapsed);

// The arc's sweep in degrees clockwise from twelve o'clock; 0 draws no arc.
double dialSweepDegrees(double value);

struct DialGeometry {
  double unit;
  double centreX;
  double centreY;
  double tickInner;
  double tickOuter;
  double tickStroke;
  double trackRadius;
  double trackStroke;
};
DialGeometry dialGeometry(double width, double height);

// The i-th tick's angle in degrees from three o'clock, counter-clockwise
// as the painter's y axis points down (so clockwise on screen).
constexpr double dialTickDegrees(int i) { return i * 360.0 / kDialTicks; }

}  // namespace qb::app
