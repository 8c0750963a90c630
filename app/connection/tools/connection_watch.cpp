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

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "app/connection/tools/tool_support.hpp"
#include "qb_core/runtime/timer.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::app::tools;

asio::awaitable<void> watch(asio::io_context& io, std::chrono::seconds length) {
  auto ex = io.get_executor();
  auto side = co_await toolSide(ex);
  auto controller = std::make_shared<qb::app::ConnectionController>(side.deps);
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
  co_await endToolSide(*controller, side);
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
  return runTool("qb-connection-watch",
                 [seconds](asio::io_context& io) { return watch(io, std::chrono::seconds(seconds)); });
}
