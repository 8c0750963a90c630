#include "helper/engine/engine_timings.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qb::helper {

std::chrono::microseconds EngineTimings::floorFor(std::chrono::microseconds lastSetup) const noexcept {
  using std::chrono::microseconds;
  // A measured set-up is far below this; the cap only keeps the product in range.
  constexpr auto kLimit = std::numeric_limits<microseconds::rep>::max() / 4;
  const microseconds::rep setup = std::min(lastSetup.count(), kLimit);
  const microseconds needed = microseconds(setup * 3 / 2) + std::chrono::seconds(1);
  return std::max<microseconds>(floorMin, needed);
}

std::string secondsText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace qb::helper
