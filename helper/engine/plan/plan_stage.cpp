/*
 * Turns a plan's stage into an ordered list of attempts and does the time arithmetic behind their
 * windows. The functions keep no state: a caller asks planStageSkip first, expands the stage with
 * planStageAttempts, sizes it with planStageFit and planStageNodes, and puts the resulting servers
 * into a StageClock. The clock never reads the time itself; its user passes nowMs and adds to
 * spentMs after each attempt.
 */
#include "helper/engine/plan/plan_stage.hpp"

#include <algorithm>

#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {

std::string PlanAttempt::toString() const {
  return target.serverId + "/" + qbAddrTag(target.dial) + ":" + (port ? std::to_string(*port) : "null");
}

std::optional<std::string> planStageSkip(AutoLane lane, bool hasCdnLane, bool proxied, bool stale,
                                         bool transportSelect) {
  if (isTcp(lane)) return std::nullopt;
  // The order of the checks picks the reason: a stale plan on a proxied session gives plan_stale,
  // not proxy.
  if (stale) return "plan_stale";
  if (proxied) return "proxy";
  if ((lane == AutoLane::restrictedDns || lane == AutoLane::restrictedIcmp) && !transportSelect)
    return "unsupported";
  if (lane == AutoLane::cdnWss && !hasCdnLane) return "no_targets";
  return std::nullopt;
}

std::vector<PlanAttempt> planStageAttempts(const AutoStageV1& stage) {
  std::vector<PlanAttempt> attempts;
  if (!usesPorts(stage.lane)) {
    for (const auto& target : stage.targets) attempts.push_back(PlanAttempt{target, std::nullopt});
    return attempts;
  }
  std::vector<const AutoTargetV1*> kept;
  std::vector<std::string> servers;
  for (const auto& target : stage.targets) {
    if (stage.lane == AutoLane::tcpPrimary) {
      const bool known = std::find(servers.begin(), servers.end(), target.serverId) != servers.end();
      if (!known) {
        // A third server is left out, but later targets of the two known servers still count, so
        // the loop goes on.
        if (servers.size() == 2) continue;
        servers.push_back(target.serverId);
      }
    }
    kept.push_back(&target);
  }
  std::size_t most = 0;
  for (const auto* target : kept) most = std::max(most, target->ports.size());
  // Ports 443 and 80 on A and 443 on B give A:443, B:443, A:80.
  for (std::size_t p = 0; p < most; ++p) {
    for (const auto* target : kept) {
      if (p < target->ports.size()) attempts.push_back(PlanAttempt{*target, target->ports[p]});
    }
  }
  return attempts;
}

std::int64_t planStageFit(std::int64_t budgetMs, std::int64_t attemptMs) noexcept {
  return std::max<std::int64_t>(1, budgetMs / std::max<std::int64_t>(1, attemptMs));
}

std::vector<std::string> planStageNodes(const std::vector<PlanAttempt>& attempts, std::int64_t n) {
  std::vector<std::string> nodes;
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, attempts.size()));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& id = attempts[i].target.serverId;
    if (std::find(nodes.begin(), nodes.end(), id) == nodes.end()) nodes.push_back(id);
  }
  return nodes;
}

std::int64_t StageClock::endMs() const noexcept { return std::min(deadlineAtMs, startedAtMs + budgetMs); }

std::int64_t StageClock::remainingMs(std::int64_t nowMs) const noexcept {
  return std::max<std::int64_t>(0, endMs() - nowMs);
}

std::int64_t StageClock::allowanceMs(const std::string& serverId, std::int64_t nowMs,
                                     const std::set<std::string>& others) const {
  // With a 12000 ms budget and nodes A, B and C the share is 4000. If A spent the first 3000, B
  // may use 9000 - (1000 + 4000) = 4000.
  const std::int64_t share = nodes.empty() ? budgetMs : budgetMs / static_cast<std::int64_t>(nodes.size());
  std::int64_t reserve = 0;
  for (const auto& other : others) {
    if (other == serverId) continue;
    const auto spent = spentMs.find(other);
    reserve += std::max<std::int64_t>(0, share - (spent == spentMs.end() ? 0 : spent->second));
  }
  return std::max<std::int64_t>(0, remainingMs(nowMs) - reserve);
}

}  // namespace qb::helper
