#pragma once

// The helper service's composition root: builds every service of the helper
// in a fixed order, starts serving the socket, and stops it all once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/app/helper_config.hpp"
#include "helper/util/helper_logger.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// The running service as the entry sees it.
class HelperApp {
 public:
  struct Steps {
    // Stops the log pruner and the session-end log and ends its status
    // subscription.
    std::function<void()> stopHook;
    // Stops the IPC server: links closed, socket file deleted.
    std::function<boost::asio::awaitable<void>()> stopIpc;
    // Shuts the tunnel engine down (a held kill switch stays on).
    std::function<boost::asio::awaitable<void>()> shutdownEngine;
    // Removes the management-port guard.
    std::function<boost::asio::awaitable<void>()> removeGuard;
  };

  // `keep`: the services the steps use, released in reverse order of
  // building when the app goes.
  HelperApp(Log log, Steps steps, std::vector<std::shared_ptr<void>> keep = {});
  ~HelperApp();
  HelperApp(const HelperApp&) = delete;
  HelperApp& operator=(const HelperApp&) = delete;

  // Stops everything once; a later call returns at once. A failing step is
  // logged and the next one still runs.
  boost::asio::awaitable<void> stop();
  bool stopped() const noexcept { return _stopped; }

 private:
  Log _log;
  Steps _steps;
  std::vector<std::shared_ptr<void>> _keep;
  bool _stopped = false;
};

// Whether `id -u` says the process runs as root.
boost::asio::awaitable<bool> runsAsRoot(CommandRunner& runner);

// Creates the run directory (755, set only when it makes it) and its private
// directory (700, always); the chmod runs are not checked. Throws when a directory cannot be made.
boost::asio::awaitable<void> prepareRunDirectory(CommandRunner& runner, const std::string& runDir);

// Ends a VPN client service left by an earlier run (waiting `settle` after
// one was found) and deletes the client's configuration files, so that every
// run of the client starts afresh. Throws when a file's presence cannot be
// told or it cannot be deleted.
using HelperWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kStrayClientSettle{1000};
boost::asio::awaitable<void> stopStrayClient(CommandRunner& runner, const std::string& softetherDir,
                                             const Log& log, HelperWait wait,
                                             const std::string& procRoot = "/proc");

// `text` with every character that means something in an extended regular
// expression escaped, for pkill's pattern.
std::string escapeProcessPattern(std::string_view text);

// The start-up's lines about the VPN client build, in the order they go out.
struct ClientFeatureFacts {
  bool rpcPassword = false;
  bool managementPortProtected = false;
  bool serverName = false;
  bool sniName = false;
  bool sniFallback = false;
  bool transportSelect = false;
};
std::vector<std::pair<LogLevel, std::string>> clientFeatureLines(const ClientFeatureFacts& facts);

// The helper's log to standard error at `level`, with a fresh redactor.
std::shared_ptr<HelperLogger> stderrLogger(LogLevel level);

// Builds and starts every service of the helper; throws when a step that is
// not guarded fails.
boost::asio::awaitable<std::shared_ptr<HelperApp>> startHelper(boost::asio::any_io_executor executor,
                                                               HelperConfig config,
                                                               std::shared_ptr<HelperLogger> logger);

}  // namespace qb::helper
