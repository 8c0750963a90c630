#pragma once

// What one attempt of a plan costs in time, in milliseconds: the fixed
// estimates, raised within bounds by what this engine has observed.

#include <cstdint>
#include <optional>
#include <string>

#include "qb_core/auto/auto_lane.hpp"

namespace qb::helper {

struct PlanCosts {
  // Setting up and connecting the VPN client's account.
  std::int64_t setupMs = 250;
  // Waiting for a TCP-carried connection.
  std::int64_t connectMs = 500;
  // Waiting for an R-UDP connection.
  std::int64_t rudpConnectMs = 1300;
  // Cleaning up a failed attempt.
  std::int64_t cleanupMs = 400;

  // The defaults with the observed times (none reads as 0): set-up between
  // the default and twice it, clean-up five fourths of the observed between
  // the default and 5000.
  static PlanCosts observed(std::optional<std::int64_t> observedCleanupMs,
                            std::optional<std::int64_t> observedSetupMs);

  // The wait for a connection on `lane`.
  std::int64_t laneConnectMs(AutoLane lane) const noexcept {
    return lane == AutoLane::restrictedRudp ? rudpConnectMs : connectMs;
  }
  std::int64_t attemptMs(AutoLane lane) const noexcept { return setupMs + laneConnectMs(lane) + cleanupMs; }

  // "setup 250 ms, connect 500 ms (R-UDP 1300 ms), cleanup 400 ms"
  std::string toString() const;
};

}  // namespace qb::helper
