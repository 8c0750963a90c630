#include "helper/engine/engine_timings.hpp"

#include <algorithm>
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

}  // namespace qb::helper
