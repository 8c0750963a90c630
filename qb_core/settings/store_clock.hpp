#pragma once

// The wall clock of the small stores: the system's (manual in tests) unless
// the caller gives another.

#include <chrono>
#include <functional>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

using StoreClock = std::function<MillisTime()>;

inline MillisTime storeWallNow() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
}

}  // namespace qb
