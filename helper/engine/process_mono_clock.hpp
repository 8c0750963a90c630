#pragma once

// The helper process's monotonic milliseconds: plan budgets, attempt windows,
// cost estimates and the age of a CPU sample count in it. It starts at 0 at
// its first use and never goes back, whatever happens to the wall clock.
// Components take it as a `MonoMs` function, so a test can hand them its own.

#include <cstdint>
#include <functional>

#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

using MonoMs = std::function<std::int64_t()>;

// A stopwatch on the loop clock (the manual one in tests) that reads in whole
// milliseconds and never reads less than it did before.
class MonoStopwatch {
 public:
  MonoStopwatch() : _start(rt::LoopClock::now()) {}

  std::int64_t elapsedMs() noexcept;

 private:
  rt::LoopClock::time_point _start;
  std::int64_t _last = 0;
};

// The one process-wide stopwatch, started at the first call.
std::int64_t processMonoMs() noexcept;

}  // namespace qb::helper
