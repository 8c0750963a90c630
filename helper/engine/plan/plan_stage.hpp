#pragma once

// The pure rules of a plan's stage walk: whether a stage can run at all,
// the attempts it makes and in which order, how many of them its budget
// holds and for which servers, and the clock that shares a stage's time
// between those servers. All times are monotonic milliseconds of the
// process clock; the arithmetic is integer with truncating division.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/engine/session/plan_step.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"

namespace qb::helper {

// Why a stage on `lane` is not run: "plan_stale", "proxy", "unsupported"
// (DNS or ICMP without a client that selects transports) or "no_targets"
// (a CDN stage without a CDN lane in the request). The TCP lanes always run.
std::optional<std::string> planStageSkip(AutoLane lane, bool hasCdnLane, bool proxied, bool stale,
                                         bool transportSelect);

// The stage's attempts in the order they are tried. On the port lanes they
// go port by port across the targets (every target's first port, then every
// second port, ...); tcpPrimary keeps only the targets of its first two
// servers. The other lanes make one attempt per target, without port.
std::vector<PlanAttempt> planStageAttempts(const AutoStageV1& stage);

// How many attempts of `attemptMs` a budget holds: at least 1.
std::int64_t planStageFit(std::int64_t budgetMs, std::int64_t attemptMs) noexcept;

// The distinct servers of the first `n` attempts, in order.
std::vector<std::string> planStageNodes(const std::vector<PlanAttempt>& attempts, std::int64_t n);

// The time of one stage and how much of it each server has spent.
struct StageClock {
  std::int64_t budgetMs = 0;
  std::int64_t startedAtMs = 0;
  // The servers the budget holds attempts for.
  std::vector<std::string> nodes;
  // The walk's deadline.
  std::int64_t deadlineAtMs = 0;
  std::map<std::string, std::int64_t> spentMs;

  // The earlier of the deadline and the end of the budget.
  std::int64_t endMs() const noexcept;
  // What is left of the stage at `nowMs`, never below 0.
  std::int64_t remainingMs(std::int64_t nowMs) const noexcept;
  // What `serverId` may spend now: the remaining time less the share of
  // the budget still owed to each of `others` (the server itself left out),
  // never below 0.
  std::int64_t allowanceMs(const std::string& serverId, std::int64_t nowMs,
                           const std::set<std::string>& others) const;
};

}  // namespace qb::helper
