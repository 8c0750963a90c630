#pragma once

// What every session run does before it touches the host: refuse a VPN
// client build that cannot keep the connection safe, turn the names it may
// dial into IPv4 addresses, and list the entries of a CDN lane.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/attempt_result.hpp"
#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/session.hpp"
#include "qb_core/servers/cdn_lane.hpp"

namespace qb::helper {

// The addresses a session dials for `host`: a literal as it is (none for
// IPv6), then the names resolved before a server switch, then, while a block
// held at connect stops DNS, the addresses stored with the kill-switch
// intent; else the resolver, falling back on the stored addresses. Never
// throws; the log names the host only by its tag.
boost::asio::awaitable<std::vector<std::string>> resolveForSession(EngineContext& ctx,
                                                                   std::shared_ptr<const Session> session,
                                                                   std::string host);

// One entry per server of the lane, in order: its first CDN endpoint, dialled
// and checked by its TLS name on port 443.
std::vector<ReconnectEndpoint> cdnNodes(const CdnLane& lane);

// A refusal when the VPN client cannot verify server names or cannot protect
// its management port; none when it can do both.
std::optional<AttemptResult> clientRefusal(EngineContext& ctx);

}  // namespace qb::helper
