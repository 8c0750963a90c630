/*
 * Opens a link to the helper and judges the status it answers with. openEngine picks the socket
 * through enginePath and reports a failed connect as a CliFailure; currentStatus needs an open
 * client, and the two checks after it work on the status alone.
 */
#include "cli/shell/engine_link.hpp"

#include <exception>

#include "cli/shell/cli_failure.hpp"
#include "cli/shell/exit_codes.hpp"

namespace qb::cli {

std::optional<std::string> enginePath(const CliDeps& deps, const std::optional<std::string>& socketOption) {
  if (socketOption) return socketOption;
  if (auto it = deps.env.find("QUILLBARROW_SOCKET"); it != deps.env.end()) return it->second;
  return std::nullopt;
}

boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> openEngine(
    CliDeps& deps, bool launch, std::optional<std::string> socketOption) {
  (void)launch;  // no desktop app to start on this platform
  auto path = enginePath(deps, socketOption);
  std::shared_ptr<helper::HelperClient> client;
  bool failed = false;
  try {
    client = co_await deps.connectEngine(path);
  } catch (const std::exception&) {
    failed = true;
  }
  // A thrown error and a null client end alike, so a caller that gets a client back needs no null
  // check.
  if (failed || !client)
    throw CliFailure(
        kExitEngine,
        "the quillbarrow-helper service is not running (sudo systemctl start quillbarrow-helper)",
        "engine_unavailable");
  co_return client;
}

boost::asio::awaitable<VpnStatus> currentStatus(helper::HelperClient& client) {
  auto answer = co_await client.call("currentStatus");
  if (const auto* map = answer.if_object()) co_return VpnStatus::fromMap(*map);
  co_return VpnStatus{};
}

bool needsDisconnect(const VpnStatus& status) {
  // A tunnel that is down can still hold the kill switch, so disconnected with killSwitchHeld
  // gives true.
  if (status.state == VpnState::disconnected || status.state == VpnState::error) return status.killSwitchHeld;
  return true;
}

bool isBusy(const VpnStatus& status) {
  if (status.state == VpnState::disconnected || status.state == VpnState::error) return false;
  // Any other state with needsReconnect is not busy, though needsDisconnect still gives true for
  // it.
  return !status.needsReconnect;
}

}  // namespace qb::cli
