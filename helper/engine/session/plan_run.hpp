#pragma once

// One accepted Automatic plan, attached to the session that runs it: the
// plan, the host intent it runs under, who its journal entries belong to,
// and the counters and flags the run and its walks share. Lives as long as
// its session; nothing of it survives a restart of the service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/session/plan_step.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/auto/effective_profile.hpp"

namespace qb::helper {

class PlanRun {
 public:
  PlanRun(AutoPlanV1 plan, AutoIntent intent, std::optional<std::string> owner,
          std::optional<std::string> accountScope, bool stale)
      : plan(std::move(plan)),
        intent(std::move(intent)),
        owner(std::move(owner)),
        accountScope(std::move(accountScope)),
        stale(stale) {}

  AutoPlanV1 plan;
  AutoIntent intent;
  // The client the run's journal entries belong to; none for a root client
  // or an unidentified peer.
  std::optional<std::string> owner;
  // Keyed digest of the account's user name; none when it could not be made.
  std::optional<std::string> accountScope;
  // Outside the plan's validity window: set at admission with tolerance,
  // recomputed without it at every replay.
  bool stale = false;

  std::int64_t eventSeq = 0;
  // Attempt ids are "a" + this counter.
  std::int64_t attemptSeq = 0;
  // Connected periods that ended in a loss.
  std::int64_t reconnects = 0;
  // Plan events default to reconnecting instead of connecting once set.
  bool connectedOnce = false;
  // The step connected right now.
  std::shared_ptr<PlanStep> current;
  std::optional<EffectiveTunnelProfile> effective;
  // The last CPU sample taken while connected.
  std::optional<CpuSampleV1> cpu;
  // An attempt's VPN client account could not be disconnected.
  bool cleanupPending = false;
  // A lost VPN client was already started again once in this run.
  bool clientRestarted = false;
  // Failed attempts journaled; at most kMaxFailuresJournaled.
  int failuresJournaled = 0;

  static constexpr int kMaxFailuresJournaled = 16;
};

}  // namespace qb::helper
