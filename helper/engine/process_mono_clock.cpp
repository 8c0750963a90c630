#include "helper/engine/process_mono_clock.hpp"

#include <algorithm>
#include <chrono>

namespace qb::helper {

std::int64_t MonoStopwatch::elapsedMs() noexcept {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - _start);
  // A test that swaps the manual clock for the real one (or back) must not
  // make a reading run backwards.
  _last = std::max(_last, static_cast<std::int64_t>(elapsed.count()));
  return _last;
}

std::int64_t processMonoMs() noexcept {
  static MonoStopwatch watch;
  return watch.elapsedMs();
}

}  // namespace qb::helper
