// qb-connection-watch: the connection controller on the engine the app would
// choose, printing what its view state shows, with no window. It signs in to
// nothing and connects nothing: it shows what the helper's session looks
// like to the desktop app. Settings and secrets stay in memory; nothing is
// written.
//
//   qb-connection-watch [SECONDS]     (default 30; SIGINT or SIGTERM end it)
//
// Output, one line each, flushed at once:
//   engine helper|unavailable
//   vpn STATE [SERVER] [(CODE)]      whenever one of these changes
// App log lines go to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "app/connection/connection_controller.hpp"
#include "app/connection/engine_choice.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace {

namespace asio = boost::asio;

class StderrLog : public qb::AppLog {
 public:
  void write(std::string_view line) override { std::cerr << "log: " << line << std::endl; }
};

std::string shownLine(const qb::VpnStatus& vpn) {
  std::string line = "vpn " + std::string(qb::name(vpn.state));
  if (vpn.serverId) line += " " + *vpn.serverId;
  if (vpn.errorCode) line += " (" + *vpn.errorCode + ")";
  return line;
}

asio::awaitable<void> watch(asio::io_context& io, std::chrono::seconds length) {
  auto ex = io.get_executor();
  auto engine = co_await qb::app::resolveVpnEngine();
  const bool helper = std::dynamic_pointer_cast<qb::helper::HelperVpnEngine>(engine) != nullptr;
  std::cout << "engine " << (helper ? "helper" : "unavailable") << std::endl;

  auto settings =
      std::make_shared<qb::SettingsStore>(std::make_shared<qb::MemoryPreferences>(), std::nullopt, nullptr);
  auto deps =
      qb::app::makeConnectionDeps(ex, {settings, engine, false, qb::DeviceInfo{}},
                                  std::make_shared<qb::MemorySecureStore>(), std::make_shared<StderrLog>(),
                                  // What this tool logs carries no outside text.
                                  [](std::string_view text) { return std::string(text); });
  auto controller = std::make_shared<qb::app::ConnectionController>(deps);
  auto last = std::make_shared<std::string>();
  auto print = [last](const qb::app::ConnectionViewState& state) {
    auto line = shownLine(state.vpn);
    if (line == *last) return;
    *last = line;
    std::cout << line << std::endl;
  };
  auto sub = controller->listen([print](const auto&, const auto& next) { print(next); });
  print(controller->build());

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  qb::rt::Timer timer(ex, length);
  // A cancelled wait (below, at the end) must not touch the timer: it is
  // gone by the time that handler runs.
  signals.async_wait([&timer](const boost::system::error_code& ec, int) {
    if (!ec) timer.cancel();
  });
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  signals.cancel();
  sub.cancel();
  controller->tearDown();
  co_await qb::app::disposeConnectionDeps(deps);
  if (auto* h = dynamic_cast<qb::helper::HelperVpnEngine*>(engine.get())) co_await h->dispose();
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 30;
  if (argc > 2) {
    std::cerr << "usage: qb-connection-watch [SECONDS]\n";
    return 64;
  }
  if (argc == 2) {
    std::string_view text(argv[1]);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) {
      std::cerr << "qb-connection-watch: SECONDS must be a whole number from 1 to 86400\n";
      return 64;
    }
  }
  asio::io_context io;
  int rc = 0;
  asio::co_spawn(io, watch(io, std::chrono::seconds(seconds)), [&rc](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      std::cerr << "qb-connection-watch: " << error.what() << "\n";
    }
    rc = 1;
  });
  io.run();
  return rc;
}
