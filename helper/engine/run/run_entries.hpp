#pragma once

// What every session run does before it touches the host: refuse a VPN
// client build that cannot keep the connection safe, turn the names it may
// dial into IPv4 addresses, and list the entries of a CDN lane. And the
// names a connect resolves before it stops the session it replaces.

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

// The request's endpoint list as entries: a CDN lane's nodes, else its
// endpoints; none without either (server-pair mode).
std::optional<std::vector<ReconnectEndpoint>> requestEntries(const ConnectRequest& request);

// The host names a connect may dial, IP literals left out, each once: an
// Automatic plan's target dials and proxy host, and its CDN lane's names
// when a stage uses the lane; else a CDN lane's names; else the dials of the
// entries in the order the run tries them, and the proxy host.
std::vector<std::string> preResolveNames(const ConnectRequest& request);

// Resolves those names at once while the session being replaced still
// carries traffic: name -> addresses, for the names that resolved. Never
// throws; a failed look-up is logged and left out.
boost::asio::awaitable<std::map<std::string, std::vector<std::string>>> preResolve(EngineContext& ctx,
                                                                                   ConnectRequest request);

// A refusal when the VPN client cannot verify server names or cannot protect
// its management port; none when it can do both.
std::optional<AttemptResult> clientRefusal(EngineContext& ctx);

}  // namespace qb::helper
