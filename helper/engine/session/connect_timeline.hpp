#pragma once

// Where the time of a connect goes: one debug line per step of the run and
// its attempts, from the connect request up to the first connected status,
// each with its start (milliseconds after the request) and its duration:
//
//   connect timeline: resolution +3 ms, 1 ms
//
// The lines stop at the first connected status; reconnects log none.

#include <string>
#include <string_view>

#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

class ConnectTimeline {
 public:
  using TimePoint = rt::LoopClock::time_point;

  ConnectTimeline() : _origin(rt::LoopClock::now()) {}

  // When the connect was asked for; the offsets count from here.
  void setOrigin(TimePoint requested) noexcept { _origin = requested; }
  TimePoint origin() const noexcept { return _origin; }

  // One line for a step that ran from `from` to `to` (default: now).
  void step(const Log& log, std::string_view name, TimePoint from) const {
    step(log, name, from, rt::LoopClock::now());
  }
  void step(const Log& log, std::string_view name, TimePoint from, TimePoint to) const;

  // The first connected status went out: its line, and no more after it.
  void connected(const Log& log);
  bool open() const noexcept { return _open; }

  // The text of one line.
  static std::string line(std::string_view name, std::chrono::nanoseconds start,
                          std::chrono::nanoseconds duration);

 private:
  TimePoint _origin;
  bool _open = true;
};

}  // namespace qb::helper
