#pragma once

// The seam between a plan run and its stage walk. The run prepares once
// (names, allowed addresses, CDN endpoints, kill switch, VPN client) and
// then asks the walk for a connected step; the walk asks the run's host
// whether it was replaced, and tells it its events and failed attempts.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/plan_run.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/kill_switch_rules.hpp"
#include "helper/platform/physical_route.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/servers/cdn_endpoint.hpp"

namespace qb::helper {

// What the run prepared once, shared by all its walks.
struct PlanPrepared {
  // Every name the run resolved -> its addresses (empty when it failed).
  std::map<std::string, std::vector<std::string>> resolved;
  // The addresses the kill switch lets through, and what reaches them.
  std::set<std::string> allowed;
  ServerDoor door;
  // Server id -> the first endpoint of the request's CDN lane for it; only
  // when a cdnWss stage is usable.
  std::map<std::string, CdnEndpoint> cdnEndpoints;
  // The physical route the last attempt noted, for the supervision.
  std::optional<PhysicalRoute> route;
};

// The optional fields of a plan event.
struct PlanEventArgs {
  const AutoStageV1* stage = nullptr;
  const PlanAttempt* attempt = nullptr;
  std::optional<std::string> attemptId;
  std::optional<std::string> outcome;
  std::optional<std::string> errorCode;
  std::optional<std::string> reason;
  std::optional<std::string> nextStageId;
  std::optional<VpnState> state;
};

// The optional fields of a journal entry.
struct PlanJournalExtras {
  std::optional<EffectiveTunnelProfile> effective;
  std::optional<CpuSampleV1> cpu;
  std::optional<std::string> errorCode;
  std::optional<std::int64_t> stableMs;
};

// What the walk asks of the plan host.
class PlanHostOps {
 public:
  virtual ~PlanHostOps() = default;
  // Whether the run must stop: its session is cancelled, or its intent was
  // replaced (then it may wait for the replacing operation to finish).
  virtual boost::asio::awaitable<bool> superseded(std::shared_ptr<Session> session) = 0;
  // "attemptStart", "attemptEnd", "stageSkipped", "stageAdvanced", "planEnded";
  // publishes a status unless the session is cancelled, abandoned or no
  // longer current.
  virtual void planEvent(Session& session, std::string_view kind, PlanEventArgs args) = 0;
  // One observation of `step` in the journal.
  virtual void journalAdd(PlanRun& run, const PlanStep& step, std::optional<std::string> attemptId,
                          PlanJournalExtras extras) = 0;
};

// (step, none): a step connected. (none, result): the walk ended with a
// result. (none, none): the session was cancelled or replaced.
struct WalkAnswer {
  std::shared_ptr<PlanStep> step;
  std::optional<AttemptResult> result;
};

// The walk and its single attempt, bound to one run.
class PlanWalk {
 public:
  virtual ~PlanWalk() = default;
  virtual boost::asio::awaitable<WalkAnswer> walk(bool replay) = 0;
  // One attempt of `step` within `windowMs`.
  virtual boost::asio::awaitable<AttemptResult> attempt(std::shared_ptr<PlanStep> step,
                                                        std::int64_t windowMs) = 0;
};

// The production walk. `session`, `run`, `prepared` and `host` outlive it.
std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host);

// The connection attempt a walk's attempt runs once the lane is ready: dial
// `endpoint` for `step` within `windowMs`. The production one is the
// engine's attempt over the run's resolved and allowed addresses.
using PlanAttemptRunner = std::function<boost::asio::awaitable<AttemptResult>(
    std::shared_ptr<Session> session, ReconnectEndpoint endpoint, std::shared_ptr<PlanStep> step,
    std::int64_t windowMs)>;

// The same walk over another connection attempt (tests script it).
std::unique_ptr<PlanWalk> makePlanWalk(EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run,
                                       PlanPrepared& prepared, PlanHostOps& host,
                                       PlanAttemptRunner runAttempt);

// Whether `attempt` on `lane` can be tried at all: a CDN attempt needs an
// endpoint for its server and a server the CDN has not refused; a TCP
// attempt through a proxy always can; any other needs its dial resolved.
bool planAttemptUsable(const Session& session, const PlanPrepared& prepared, AutoLane lane,
                       const PlanAttempt& attempt);

// What `step` dials: on the CDN lane the server's endpoint (none without
// one), else the target with the attempt's port on the TCP lanes and 443
// on the others; never a relay.
std::optional<ReconnectEndpoint> planTargetOf(const PlanPrepared& prepared, const PlanStep& step);

}  // namespace qb::helper
