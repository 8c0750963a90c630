#pragma once

// One connection attempt: one server, one dial, one port, turned into a
// connected tunnel or into a result that says how the run goes on. It never
// emits a status and never throws: every failure becomes a result.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "helper/engine/attempt_result.hpp"
#include "helper/engine/engine_context.hpp"
#include "helper/engine/session.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::helper {

// Checks the host, readies the VPN client, sets the adapter MAC, pins
// `pinAddresses` over the physical route, connects the account to `server`,
// polls the session for at most `window`, then takes the DHCP lease and puts
// the tunnel routes and DNS in place. What it leaves on the host is for the
// run's teardown, except a failed account, which it disconnects itself.
boost::asio::awaitable<AttemptResult> attempt(EngineContext& ctx, std::shared_ptr<Session> session,
                                              VpnServer server, std::set<std::string> pinAddresses,
                                              std::chrono::nanoseconds window);

}  // namespace qb::helper
