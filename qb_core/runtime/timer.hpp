#pragma once

// The one timer type of the project, on the loop clock (real or manual).

#include <boost/asio/basic_waitable_timer.hpp>

#include "qb_core/runtime/clock.hpp"

namespace qb::rt {

// Caps the reactor's sleep while the manual clock is in use (real time then
// says nothing about when a timer is due) and remembers the earliest due time
// the reactor asked about, so a test runner can jump straight to it.
struct LoopWaitTraits {
  static LoopClock::duration to_wait_duration(const LoopClock::duration& d);
  static LoopClock::duration to_wait_duration(const LoopClock::time_point& t);
};

// The one timer type of the project.
using Timer = boost::asio::basic_waitable_timer<LoopClock, LoopWaitTraits>;

}  // namespace qb::rt
