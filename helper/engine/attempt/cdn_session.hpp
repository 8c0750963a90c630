#pragma once

// A session's way through the CDN: one lane dialer per server of the
// request's CDN lane, and the local bridge that the VPN client is pointed
// at while a CDN entry is tried, with the bridge's port in the management
// port guard for as long as the bridge listens.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/session.hpp"
#include "qb_core/servers/cdn_lane.hpp"

namespace qb::helper {

// Puts a dialer for each server of `lane` (over its first CDN endpoint) into
// the session: `resolved` holds the addresses of the lane's host names.
void makeCdnDialers(EngineContext& ctx, Session& session, const CdnLane& lane,
                    const std::map<std::string, std::vector<std::string>>& resolved);

// Starts the bridge for `entry` over its server's dialer, puts its port into
// the guard and checks that the port is the helper's own before the session
// keeps it. None when the bridge is in place, else the entry's result.
boost::asio::awaitable<std::optional<AttemptResult>> startBridge(EngineContext& ctx,
                                                                 std::shared_ptr<Session> session,
                                                                 ReconnectEndpoint entry);

// Stops the session's bridge, when it has one, and takes its port out of the
// guard. Never throws.
boost::asio::awaitable<void> stopBridge(EngineContext& ctx, std::shared_ptr<Session> session);

}  // namespace qb::helper
