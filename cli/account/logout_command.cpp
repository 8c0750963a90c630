/*
 * Implements logout: it first tries to end the tunnel through the engine, then removes the stored
 * credentials and two state files. An engine failure becomes a note and does not stop the command,
 * while an exception from the removal ends it with a keyring error.
 */
#include "cli/shell/command_base.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/session_mark.hpp"

namespace qb::cli {

namespace {

// Ends the tunnel and a held kill switch when the helper can be reached;
// never fails: the credentials are forgotten either way.
boost::asio::awaitable<bool> disconnectStep(CommandContext& ctx) {
  std::shared_ptr<helper::HelperClient> client;
  try {
    client = co_await openEngine(ctx.deps, false, ctx.socket);
  } catch (const std::exception&) {
    client.reset();
  }
  if (!client) {
    ctx.output().note(
        "quillbarrow: the VPN engine could not be reached: a tunnel that is up, or a kill switch block that "
        "is "
        "held, stays on; run `quillbarrow disconnect` to end it");
    co_return false;
  }
  // The failure is kept in a flag because co_await is not allowed inside a catch block, and the
  // client still has to be closed.
  bool disconnected = false;
  bool failed = false;
  try {
    auto status = co_await currentStatus(*client);
    if (needsDisconnect(status)) {
      co_await client->call("disconnect");
      // Set only after the call returned, so a call that throws is not reported as a disconnect.
      disconnected = true;
    }
  } catch (const std::exception&) {
    failed = true;
  }
  try {
    co_await client->close();
  } catch (const std::exception&) {
  }
  if (failed) {
    ctx.output().note("quillbarrow: the tunnel could not be disconnected; run `quillbarrow disconnect`");
    co_return false;
  }
  co_return disconnected;
}

boost::asio::awaitable<int> runLogout(CommandContext& ctx) {
  // False can mean that nothing was up or that the attempt failed; in the second case a note was
  // already printed.
  bool disconnected = co_await disconnectStep(ctx);
  try {
    if (ctx.deps.keyring) {
      // The password goes first: if removing the name then throws, no password is left behind.
      ctx.deps.keyring->remove("password");
      ctx.deps.keyring->remove("username");
    }
    ctx.deps.deleteState(kAutoStateFile);
    ctx.deps.deleteState(kSessionMarkFile);
  } catch (const std::exception& e) {
    throw CliFailure(kExitKeyring, std::string("keyring error: ") + e.what(), "keyring");
  }
  boost::json::object map;
  map["loggedIn"] = false;
  map["disconnected"] = disconnected;
  std::vector<std::string> lines;
  if (disconnected) lines.emplace_back("Disconnected.");
  lines.emplace_back("Logged out.");
  ctx.output().result(map, lines);
  co_return kExitOk;
}

}  // namespace

CommandSpec logoutCommand() {
  CommandSpec spec;
  spec.name = "logout";
  spec.help = "Disconnect (also lifts the kill switch), then forget the stored credentials.";
  spec.run = runLogout;
  return spec;
}

}  // namespace qb::cli
