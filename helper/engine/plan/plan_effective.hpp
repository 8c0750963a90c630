#pragma once

// The engine's side of a plan stage's profile: whether a stage's account
// would negotiate packet sizes (which decides UDP acceleration on the
// restricted lanes), and the effective profile of a connected plan step
// with its UDP acceleration verdict, fed by each fresh session read.

#include <cstdint>
#include <optional>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/softether/session_info.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/effective_profile.hpp"

namespace qb::helper {

// The process-monotonic milliseconds the engine counts plan time in.
std::int64_t planMonoNow(const EngineContext& ctx);

// Whether the VPN client account of `first` (the stage's first usable
// attempt) would carry a packet-size option; false without one.
bool stageNegotiatesSizes(const EngineContext& ctx, const Session& session, const AutoStageV1& stage,
                          const std::optional<PlanAttempt>& first);

// Takes `info` into the step's UDP acceleration verdict (logging once per
// step when it turns down) and returns the step's effective profile.
EffectiveTunnelProfile stepEffective(const EngineContext& ctx, const Session& session, PlanStep& step,
                                     const std::optional<SessionInfo>& info);

}  // namespace qb::helper
