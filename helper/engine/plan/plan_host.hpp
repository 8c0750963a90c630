#pragma once

// The engine's host for Automatic plans: whether a plan may run here, the
// start of an accepted plan under a new host intent, whether a running plan
// was replaced, the "auto" data of the statuses a plan run publishes, and
// the observation journal's writes. The plan run and its stage walk reach
// it through PlanHostOps.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/plan/plan_journal.hpp"
#include "helper/engine/plan/plan_walk.hpp"
#include "helper/engine/session/plan_run.hpp"
#include "helper/engine/session/session.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

// How far a plan may lie outside its validity window when it arrives.
inline constexpr std::int64_t kPlanAdmissionToleranceMs = 60'000;

// The path of the first target whose dial or TLS name this helper must not
// use ("stages[i].targets[j].dial" or ".tlsName"), or none. A SoftEther
// cloud host is refused even when the policy allows any host.
std::optional<std::string> planHostDefect(const AutoPlanV1& plan, const HostPolicy& policy);

class PlanHost final : public PlanHostOps {
 public:
  // The account scope of a user name; throws when it cannot be made.
  using AccountScopeFn = std::function<std::string(const std::string& username)>;

  // `engineBuild` none: this helper hosts no plans.
  PlanHost(EngineContext& ctx, PlanJournal& journal, std::optional<int> engineBuild,
           AccountScopeFn accountScope);
  PlanHost(const PlanHost&) = delete;
  PlanHost& operator=(const PlanHost&) = delete;

  const std::optional<int>& engineBuild() const noexcept { return _engineBuild; }

  // "bad_plan", "engine_too_old", "plan_stale", or none (admitted; also for
  // a request without a plan).
  std::optional<std::string> rejectReason(const ConnectRequest& request, const HostPolicy& policy) const;

  // The accepted plan of `request` under a new host intent, made before
  // anything is awaited. `owner`: whom its journal entries belong to.
  std::shared_ptr<PlanRun> admit(const ConnectRequest& request, std::optional<std::string> owner);

  // The "autoIntent" answer; `session` is the engine's current one or null.
  AutoHostIntent hostIntent(const Session* session) const;

  // PlanHostOps.
  boost::asio::awaitable<bool> superseded(std::shared_ptr<Session> session) override;
  void planEvent(Session& session, std::string_view kind, PlanEventArgs args) override;
  void journalAdd(PlanRun& run, const PlanStep& step, std::optional<std::string> attemptId,
                  PlanJournalExtras extras) override;

  // Makes the walk of one run (tests give a scripted one).
  std::unique_ptr<PlanWalk> makeWalk(std::shared_ptr<Session> session, PlanRun& run, PlanPrepared& prepared);

 private:
  EngineContext& _ctx;
  PlanJournal& _journal;
  std::optional<int> _engineBuild;
  AccountScopeFn _accountScope;
};

}  // namespace qb::helper
