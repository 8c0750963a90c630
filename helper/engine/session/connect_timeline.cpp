/*
 * Formats and logs the steps of a connect as offsets from its origin, until the first connected
 * status closes the timeline and later calls do nothing.
 */
#include "helper/engine/session/connect_timeline.hpp"

#include <algorithm>
#include <chrono>

namespace qb::helper {

namespace {

long long wholeMs(std::chrono::nanoseconds d) {
  // A negative span, such as a step begun before the origin, reads as 0; fractions of a
  // millisecond are dropped.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, std::chrono::nanoseconds(0)))
      .count();
}

}  // namespace

std::string ConnectTimeline::line(std::string_view name, std::chrono::nanoseconds start,
                                  std::chrono::nanoseconds duration) {
  std::string text = "connect timeline: ";
  text += name;
  text += " +" + std::to_string(wholeMs(start)) + " ms, " + std::to_string(wholeMs(duration)) + " ms";
  return text;
}

void ConnectTimeline::step(const Log& log, std::string_view name, TimePoint from, TimePoint to) const {
  if (!_open) return;
  log.debug(line(name, from - _origin, to - from));
}

void ConnectTimeline::connected(const Log& log) {
  if (!_open) return;
  const auto now = rt::LoopClock::now();
  // Must come before closing, since a closed timeline logs nothing.
  step(log, "connected", now, now);
  _open = false;
}

}  // namespace qb::helper
