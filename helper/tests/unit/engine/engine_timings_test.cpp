/*
 * Checks the floor that kEngineTimings derives from the last set-up time, running a table of
 * inputs through floorFor and comparing exact microsecond counts.
 */
#include "helper/engine/engine_timings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qb::helper {
namespace {

using std::chrono::microseconds;

TEST(EngineTimings, FloorForIsOneAndAHalfSetUpsPlusASecondAtLeastTheMinimum) {
  struct Case {
    microseconds lastSetup;
    microseconds floor;
  };
  // For example, 1,333,335 * 3 / 2 is 2,000,002 once truncated, and the added second gives
  // 3,000,002. The longest duration expects the result for a quarter of itself, since tripling it
  // would overflow.
  const std::vector<Case> cases = {
      {microseconds(0), microseconds(3'000'000)},
      {microseconds(1'000'000), microseconds(3'000'000)},
      {microseconds(2'000'000), microseconds(4'000'000)},
      // 1,999,999 + 1 s lies just below the minimum.
      {microseconds(1'333'333), microseconds(3'000'000)},
      {microseconds(1'333'335), microseconds(3'000'002)},
      // The half is taken in whole microseconds.
      {microseconds(3'000'001), microseconds(5'500'001)},
      {microseconds(-5'000'000), microseconds(3'000'000)},
      {microseconds::max(), microseconds(microseconds::max().count() / 4 * 3 / 2 + 1'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastSetup.count());
    EXPECT_EQ(kEngineTimings.floorFor(c.lastSetup), c.floor);
  }
}

}  // namespace
}  // namespace qb::helper
