#pragma once

// Watches one connected session until it is lost or stopped: a status each
// second, a health check of the VPN client in the background, the physical
// route, sleep of the machine and CPU samples. Returns why the session
// ended, as the text the run logs and decides on: "cancelled" for a stop,
// "remote_disconnect" for the server's own end, and a text for every other
// loss ("vpnclient not answering", "session ended ...", "vpnclient exited
// ...", "network changed", "resumed after Ns (sleep)").

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/platform/physical_route.hpp"

namespace qb::helper {

struct SupervisionInput {
  // The server the session is connected to (for the status it publishes).
  std::string serverId;
  // The addresses the session pinned and the kill switch lets through.
  std::set<std::string> allowed;
  // The physical route the attempt found; none when it found none.
  std::optional<PhysicalRoute> startRoute;
};

// The loss reason of a stop.
inline constexpr const char* kSupervisionCancelled = "cancelled";
// The loss reason of the server's own end of the session.
inline constexpr const char* kRemoteDisconnect = "remote_disconnect";

boost::asio::awaitable<std::string> supervise(EngineContext& ctx, std::shared_ptr<Session> session,
                                              SupervisionInput input);

}  // namespace qb::helper
