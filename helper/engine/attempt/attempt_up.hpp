#pragma once

// The part of one attempt after its session came up: the DHCP lease, then
// routes, MTU, DNS and the kill switch's tunnel step side by side, and the
// attempt's log line. Shared by the attempt's two files only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper {

// The times and counts of one attempt's steps that its log line reports.
struct AttemptTimes {
  rt::LoopClock::time_point start;
  rt::LoopClock::time_point routesDone;
  rt::LoopClock::time_point pollStart;
  rt::LoopClock::time_point dhcpStart;
  int polls = 0;
};

// Named apart: these are for the attempt's two files, not the engine.
namespace attempt_parts {

// The engine's monotonic milliseconds (the deps' clock where tests set one).
std::int64_t monoNow(const EngineContext& ctx);

// The cleanup window of a plan step (none outside a plan).
std::optional<std::chrono::nanoseconds> cleanupWindow(const EngineContext& ctx, const PlanStep* step);

}  // namespace attempt_parts

// From the lease on, for a session that is up; `times.dhcpStart` is when
// the tunnel was found up.
boost::asio::awaitable<AttemptResult> tunnelSetUp(EngineContext& ctx, std::shared_ptr<Session> session,
                                                  ReconnectEndpoint entry, std::shared_ptr<PlanStep> step,
                                                  std::optional<std::chrono::nanoseconds> cleanup,
                                                  rt::SharedTask<void> dnsPlan, AttemptTimes times);

}  // namespace qb::helper
