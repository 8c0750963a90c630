#pragma once

// The waits of a session run between reconnect tries. A wait sleeps in
// steps of at most a tick and reads the physical route after each, so it
// ends early when the network comes back, when it changes, or when the
// machine wakes from a sleep: a try then starts at once instead of waiting
// out a long backoff on a network that is ready now.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/physical_route.hpp"

namespace qb::helper {

// The host's physical route; a failed read is logged and counts as none.
boost::asio::awaitable<std::optional<PhysicalRoute>> physicalOrNull(EngineContext& ctx);

// Waits `delay` unless the session is stopped first. Gives why the wait was
// cut short ("network back", "network changed: ...", "resumed after Ns
// (sleep)"), or none when it ran out or was stopped. A sleep is time the
// boot clock counted and the monotonic clock did not, so a step of the wall
// clock never counts as one.
boost::asio::awaitable<std::optional<std::string>> backoffWait(EngineContext& ctx,
                                                               std::shared_ptr<Session> session,
                                                               std::chrono::nanoseconds delay);

// A backoff wait that, when cut short, logs why and calls `onCut` (the run
// restarts its backoff there, so the try after a failed one waits little).
boost::asio::awaitable<void> reconnectWait(EngineContext& ctx, std::shared_ptr<Session> session,
                                           std::chrono::nanoseconds delay, std::function<void()> onCut);

// Takes down the DHCP client and the VPN account after a loss, without a
// time limit (and holds the resolvers, as every cleanup of a try does).
boost::asio::awaitable<void> afterLoss(EngineContext& ctx);

}  // namespace qb::helper
