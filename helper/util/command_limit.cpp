/*
 * Computes the time limit for one run from a shared budget, in whole microseconds.
 */
#include "helper/util/command_limit.hpp"

namespace qb::helper {

std::optional<std::chrono::nanoseconds> commandLimit(std::optional<std::chrono::nanoseconds> budget,
                                                     std::chrono::nanoseconds elapsed) {
  using std::chrono::microseconds;
  if (!budget) return std::nullopt;
  auto left = std::chrono::duration_cast<microseconds>(*budget - elapsed);
  // Also catches an overspent budget: 5 s minus 7 s is -2 s, which becomes 1 s.
  if (left < microseconds(1'000'000)) return std::chrono::seconds(1);
  return left;
}

}  // namespace qb::helper
