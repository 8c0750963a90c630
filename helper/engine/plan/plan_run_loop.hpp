#pragma once

// The run of a session that carries an Automatic plan: what it prepares once
// (names, CDN dialers, the kill switch, the VPN client), the walks of the
// plan's stages, the connected periods with a re-attempt of the same target
// after each loss, and the replay walks with backoff when that fails.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/plan/plan_host.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/session.hpp"

namespace qb::helper {

// A result ends the run with an error status; none: it ended without one
// (stopped, replaced or cancelled).
boost::asio::awaitable<std::optional<AttemptResult>> runPlan(EngineContext& ctx, PlanHost& host,
                                                             std::shared_ptr<Session> session);

// How many replays the backoff counts before its delay stops growing.
inline constexpr std::int64_t kPlanReplayCountMax = 8;
// The replay counter after one more replay found nothing.
std::int64_t nextPlanReplayCount(std::int64_t count) noexcept;

}  // namespace qb::helper
