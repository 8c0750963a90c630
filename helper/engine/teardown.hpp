#pragma once

// Taking a session's host changes down again, in a fixed order: the VPN
// account, DHCP, the tunnel routes and DNS together; then the server pins;
// then the lane routes; then the kill switch unless the block is kept. No
// step stops the ones after it.

#include <boost/asio/awaitable.hpp>

#include "helper/engine/engine_context.hpp"

namespace qb::helper {

// `keepBlock` leaves the kill-switch block and its stored intent in place.
boost::asio::awaitable<void> teardown(EngineContext& ctx, bool keepBlock);

}  // namespace qb::helper
