#pragma once

// The link to the helper service: which socket, how a missing helper is
// reported, and the small status questions several commands ask.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cli/shell/deps.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::cli {

// The --socket value, else QUILLBARROW_SOCKET (an empty value is kept), else
// none: the system helper's socket.
std::optional<std::string> enginePath(const CliDeps& deps, const std::optional<std::string>& socketOption);

// connectEngine at enginePath; any failure to connect is the
// "engine_unavailable" failure (exit 8). Linux has no app to launch.
boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> openEngine(
    CliDeps& deps, bool launch, std::optional<std::string> socketOption);

// "currentStatus"; an answer that is not a map reads as disconnected.
boost::asio::awaitable<VpnStatus> currentStatus(helper::HelperClient& client);

bool needsDisconnect(const VpnStatus& status);
bool isBusy(const VpnStatus& status);

}  // namespace qb::cli
