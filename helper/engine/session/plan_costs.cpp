/*
 * Derives a plan's time estimates from observed times, keeping each within fixed bounds; the two
 * connect waits stay at their defaults.
 */
#include "helper/engine/session/plan_costs.hpp"

#include <algorithm>

namespace qb::helper {

namespace {
constexpr std::int64_t kCleanupCap = 5000;
}

PlanCosts PlanCosts::observed(std::optional<std::int64_t> observedCleanupMs,
                              std::optional<std::int64_t> observedSetupMs) {
  const PlanCosts defaults;
  PlanCosts costs;
  const std::int64_t setup = std::max<std::int64_t>(0, observedSetupMs.value_or(0));
  const std::int64_t cleanup = std::max<std::int64_t>(0, observedCleanupMs.value_or(0));
  // With the default of 250, an observed 100 gives 250, 400 gives 400 and 900 gives 500.
  costs.setupMs = std::max(defaults.setupMs, std::min(2 * defaults.setupMs, setup));
  // Capped first: a huge observed time must not overflow.
  const std::int64_t scaled = std::min(cleanup, 2 * kCleanupCap) * 5 / 4;
  // An observed 200 scales to 250 and is raised to 400; 2000 gives 2500; 6000 scales to 7500 and
  // is cut to 5000.
  costs.cleanupMs = std::max(defaults.cleanupMs, std::min(scaled, kCleanupCap));
  return costs;
}

std::string PlanCosts::toString() const {
  return "setup " + std::to_string(setupMs) + " ms, connect " + std::to_string(connectMs) + " ms (R-UDP " +
         std::to_string(rudpConnectMs) + " ms), cleanup " + std::to_string(cleanupMs) + " ms";
}

}  // namespace qb::helper
