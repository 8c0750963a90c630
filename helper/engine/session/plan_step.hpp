#pragma once

// One attempt of an Automatic plan's walk and, when it connects, its
// connected period: the stage and target it tries, the profile the stage
// applies, and the monotonic milliseconds (the process clock) that bound its
// waits. The connection attempt reads the lane, port, applied tuning and
// windows; the walk and the plan host read the rest.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/softether/session_info.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/tuning_profile.hpp"

namespace qb::helper {

// One attempt of a stage: the target and the port tried (none on the DNS,
// ICMP and CDN lanes).
struct PlanAttempt {
  AutoTargetV1 target;
  std::optional<int> port;

  // "<server id>/<masked dial>:<port or null>"
  std::string toString() const;
};

// A stage profile as this helper applies it.
struct HelperApplied {
  // Given to the VPN client for the stage's attempts.
  TuningProfile tuning;
  // Half duplex and QoS really written into the VPN client account.
  bool halfSent = false;
  bool qosSent = false;
  // UDP acceleration asked of the VPN client.
  bool udpAccel = false;
  // Why the applied profile differs from the stage's, in the order found.
  std::vector<EffectiveDeviation> deviations;
};

struct PlanStep {
  AutoLane lane = AutoLane::tcpPrimary;
  // The target port on the TCP and R-UDP lanes.
  std::optional<int> port;
  // The stage's tuning as this helper applies it (the same as
  // `helperApplied.tuning` once the walk made the step).
  TuningProfile applied;
  // When the attempt's window ends.
  std::int64_t windowEndMs = 0;
  // When the stage's time ends.
  std::int64_t stageEndMs = 0;
  // How long to wait for the server's answer once the account connect returned.
  std::optional<std::int64_t> answerWindowMs;
  // When the account connect returned; written by the attempt.
  std::optional<std::int64_t> accountUpAtMs;

  // What the walk and the plan host keep of the step.
  AutoStageV1 stage;
  PlanAttempt attempt;
  HelperApplied helperApplied;
  // "a1", "a2", ...: set when the attempt starts.
  std::optional<std::string> attemptId;
  // What the VPN client reported when the attempt ended.
  std::optional<SessionInfo> sessionInfo;
  // When the step connected.
  std::optional<std::int64_t> connectedAtMs;
  // UDP acceleration seen active in this connection; counted as down; the
  // line about it logged.
  bool udpSeen = false;
  bool udpDown = false;
  bool udpDownLogged = false;

  // The window's end, or earlier the end of the answer window when both its
  // length and the account's return time are known.
  std::int64_t answerEnd() const noexcept {
    if (answerWindowMs && accountUpAtMs) return std::min(windowEndMs, *accountUpAtMs + *answerWindowMs);
    return windowEndMs;
  }
};

}  // namespace qb::helper
