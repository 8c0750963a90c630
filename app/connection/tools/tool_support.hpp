#pragma once

// What the headless tools of the connection side share: the controller on
// the engine the app would choose, over settings in memory (nothing is
// written) and secrets in memory unless the tool names another store, its
// log on standard error, the shown state as one line, and a main loop that
// reports a failure.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "app/connection/connection_controller.hpp"
#include "app/connection/engine_choice.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app::tools {

class StderrLog : public AppLog {
 public:
  void write(std::string_view line) override { std::cerr << "log: " << line << std::endl; }
};

// "vpn STATE [SERVER] [(CODE)]"
inline std::string shownLine(const VpnStatus& vpn) {
  std::string line = "vpn " + std::string(name(vpn.state));
  if (vpn.serverId) line += " " + *vpn.serverId;
  if (vpn.errorCode) line += " (" + *vpn.errorCode + ")";
  return line;
}

// The engine the app would choose, with the deps over it; prints
// "engine helper|unavailable".
struct ToolSide {
  std::shared_ptr<VpnEngine> engine;
  ConnectionDeps deps;
  std::shared_ptr<Preferences> prefs;
};

// The secrets in memory unless `secrets` names another store.
inline boost::asio::awaitable<ToolSide> toolSide(boost::asio::any_io_executor ex,
                                                 std::shared_ptr<SecureStore> secrets = nullptr) {
  auto engine = co_await resolveVpnEngine();
  const bool helper = std::dynamic_pointer_cast<helper::HelperVpnEngine>(engine) != nullptr;
  std::cout << "engine " << (helper ? "helper" : "unavailable") << std::endl;
  auto prefs = std::make_shared<MemoryPreferences>();
  auto settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
  if (!secrets) secrets = std::make_shared<MemorySecureStore>();
  auto deps = makeConnectionDeps(ex, {settings, engine, false, DeviceInfo{}}, std::move(secrets),
                                 std::make_shared<StderrLog>(),
                                 // What the tools log carries the lab's names and addresses, no one's.
                                 [](std::string_view text) { return std::string(text); });
  co_return ToolSide{std::move(engine), std::move(deps), std::move(prefs)};
}

// Ends the controller, then what the deps and the engine opened.
inline boost::asio::awaitable<void> endToolSide(ConnectionController& controller, ToolSide& side) {
  controller.tearDown();
  co_await disposeConnectionDeps(side.deps);
  if (auto* h = dynamic_cast<helper::HelperVpnEngine*>(side.engine.get())) co_await h->dispose();
}

// Runs the tool's coroutine on one loop; 1 with "NAME: message" when it
// fails.
inline int runTool(std::string_view toolName,
                   std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> tool) {
  boost::asio::io_context io;
  int rc = 0;
  boost::asio::co_spawn(io, tool(io), [&rc, toolName](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      std::cerr << toolName << ": " << error.what() << "\n";
    }
    rc = 1;
  });
  io.run();
  return rc;
}

}  // namespace qb::app::tools
