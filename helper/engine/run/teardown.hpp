#pragma once

// Taking a session's host changes down again, in a fixed order:
//   1. together: "mtu", "account", "dhcp", "routes", "dns";
//   2. then together: "host routes", "default routes";
//   3. then "lane routes";
//   4. then "kill switch", unless the block is kept.
// Every step runs through runStep: a failure is one warning line
// ("teardown <name> failed: <error>") and the next step still runs. Steps of
// 500 ms or more are named in one "teardown took ..." line at the end.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "helper/engine/engine_context.hpp"

namespace qb::helper {

// How long the "account" step of a plan session gives its disconnect, and
// then its one retry in the background.
inline constexpr std::chrono::seconds kPlanAccountTimeout{5};

// `keepBlock` leaves the kill-switch block and its stored intent in place;
// `plan` says the session ran an Automatic plan (its "account" step gives
// up after 5 s and retries in the background). Counted in the life cycle's
// teardowns while it runs, also when a step fails. Never throws.
boost::asio::awaitable<void> teardown(EngineContext& ctx, bool keepBlock, bool plan = false);

}  // namespace qb::helper
