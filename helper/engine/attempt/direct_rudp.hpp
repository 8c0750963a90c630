#pragma once

// The direct R-UDP try of a restricted connect: before the usual race, the
// VPN client is pointed straight at the server's R-UDP port for a few
// seconds. And the one way every attempt connects the client's account.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/ports/attempt_handoff.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/softether/account_spec.hpp"

namespace qb::helper {

// The first of the request's R-UDP ports when a direct try of `entry` makes
// sense: a restricted request with R-UDP ports and no proxy, a session that
// is not TCP-only on an entry that is no relay, a transport mask that is
// unset or allows UDP, no failed try in this session before, and an entry
// that resolved to an IPv4 address (`resolved`). Else none.
std::optional<int> directRudpPort(const Session& session, const ReconnectEndpoint& entry,
                                  const std::vector<std::string>& resolved);

// Connects `account` directly and polls until the tunnel is up, a failure
// ends it, or `directRudpWait` after the connect returned. A terminal client
// failure (a refused login, ...) is kept on the session and answered at
// once, without clean-up; any other miss cleans up quietly and, when no try
// of the session ever connected, turns direct R-UDP off for the session. A
// refused client, or an error that is not the client's, passes on.
boost::asio::awaitable<AttemptHandoff::DirectTry> tryDirectRudp(EngineContext& ctx,
                                                                std::shared_ptr<Session> session,
                                                                AccountSpec account);

// The VPN client's account connect, with the "SNI omitted" fact of the last
// session cleared first. Its failures pass through.
boost::asio::awaitable<void> connectAccount(EngineContext& ctx, AccountSpec account,
                                            std::optional<std::chrono::nanoseconds> timeout);

}  // namespace qb::helper
