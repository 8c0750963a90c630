#pragma once

// One attempt of an Automatic plan's walk as the connection attempt sees it:
// the lane and port it tries, the profile its stage applies, and the
// monotonic milliseconds (the process clock) that bound its waits.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/tuning/tuning_profile.hpp"

namespace qb::helper {

struct PlanStep {
  AutoLane lane = AutoLane::tcpPrimary;
  // The target port on the TCP and R-UDP lanes.
  std::optional<int> port;
  // The stage's profile as this helper applies it.
  TuningProfile applied;
  // When the attempt's window ends.
  std::int64_t windowEndMs = 0;
  // When the stage's time ends.
  std::int64_t stageEndMs = 0;
  // How long to wait for the server's answer once the account connect returned.
  std::optional<std::int64_t> answerWindowMs;
  // When the account connect returned; written by the attempt.
  std::optional<std::int64_t> accountUpAtMs;

  // The window's end, or earlier the end of the answer window when both its
  // length and the account's return time are known.
  std::int64_t answerEnd() const noexcept {
    if (answerWindowMs && accountUpAtMs) return std::min(windowEndMs, *accountUpAtMs + *answerWindowMs);
    return windowEndMs;
  }
};

}  // namespace qb::helper
