#pragma once

// What clients ask of a connected session's packet sizes: the tunnel MTU
// set live, a don't-fragment echo probe of one size, and a re-test of the
// negotiated sizes by the VPN client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/helper_engine.hpp"
#include "helper/engine/session/session.hpp"

namespace qb::helper {

// The MTU in force after a live set; EngineRefusal "not_connected" without a
// connected session (`session` null or not connected).
boost::asio::awaitable<std::int64_t> setMtuLive(EngineContext& ctx, std::shared_ptr<Session> session,
                                                std::int64_t mtu);

// One probe failure cause is logged per connect: the flag is the engine's,
// cleared by every connect.
struct ProbeCauseLog {
  bool logged = false;
};

// A don't-fragment echo of `payload` bytes (size - 28 when none) to `host`,
// or to the first public resolver of the build without one: too big locally
// above the tunnel MTU without an echo, unsupported while not connected or
// when no echo can be made.
boost::asio::awaitable<PathProbeResult> probeMtu(EngineContext& ctx, std::int64_t size,
                                                 std::optional<std::string> host,
                                                 std::optional<std::int64_t> payload, ProbeCauseLog& causes);

// Asks the VPN client to re-test the sizes of a negotiated session.
boost::asio::awaitable<ProbeAnswer> renegotiateSizesOf(EngineContext& ctx, std::shared_ptr<Session> session);

}  // namespace qb::helper
