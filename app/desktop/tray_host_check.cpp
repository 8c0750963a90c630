#include "app/desktop/tray_host_check.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace qb::app {

bool parseNameHasOwner(std::string_view text) noexcept {
  return text.find("boolean true") != std::string_view::npos;
}

boost::asio::awaitable<bool> linuxTrayHostAvailable(CommandRunner& runner, std::string program) {
  std::vector<std::string> args{"--session",
                                "--dest=org.freedesktop.DBus",
                                "--type=method_call",
                                "--print-reply",
                                "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner",
                                "string:org.kde.StatusNotifierWatcher"};
  RunOptions options;
  // The runner kills a run at its limit and reaps it: a dbus-send stuck on
  // a bus that does not answer is not left behind.
  options.timeout = kTrayHostCheckLimit;
  CommandResult result;
  try {
    result = co_await runner.run(std::move(program), std::move(args), std::move(options));
  } catch (const std::exception&) {
    co_return false;
  }
  if (!result.ok() || result.outputTruncated || result.outputNotText) co_return false;
  if (result.output.size() > kTrayHostReplyCap) co_return false;
  co_return parseNameHasOwner(result.output);
}

}  // namespace qb::app
