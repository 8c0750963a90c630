/*
 * Ends the VPN session through the helper link and reports the outcome. The status is read before
 * and after the call: the first decides whether a call is needed and which sentence is printed,
 * the second fills the JSON.
 */
#include "cli/print/status_output.hpp"
#include "cli/shell/command_base.hpp"
#include "cli/shell/exit_codes.hpp"

namespace qb::cli {

namespace {

boost::asio::awaitable<int> runDisconnect(CommandContext& ctx) {
  auto client = co_await openEngine(ctx.deps, true, ctx.socket);
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  auto body = [&ctx](helper::HelperClient& link) -> boost::asio::awaitable<int> {
    auto before = co_await currentStatus(link);
    SessionMarker(ctx.deps).mark(before);
    if (needsDisconnect(before)) co_await link.call("disconnect");
    auto after = co_await currentStatus(link);
    std::string line;
    // Chosen from the earlier status, since the later one cannot tell a session just ended from
    // one that never existed.
    if (before.state == VpnState::disconnected || before.state == VpnState::error)
      line = before.killSwitchHeld ? "Kill switch lifted." : "Not connected.";
    else
      line = "Disconnected.";
    ctx.output().result(statusJson(after), {line});
    co_return kExitOk;
  };
  auto op = withLink(client, std::move(body));
  co_return co_await std::move(op);
}

}  // namespace

CommandSpec disconnectCommand() {
  CommandSpec spec;
  spec.name = "disconnect";
  spec.help = "Disconnect (also lifts the kill switch), whoever connected.";
  spec.run = runDisconnect;
  return spec;
}

}  // namespace qb::cli
