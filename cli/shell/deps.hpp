#pragma once

// Every effect a command has on the world goes through this record: the
// running system builds it once (systemDeps), tests build their own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/shell/console.hpp"
#include "cli/shell/keyring.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_write_result.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/mtu/mtu_probe.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::cli {

using CliEnv = std::map<std::string, std::string>;

struct CliDeps {
  std::string os = "linux";
  CliEnv env;
  std::shared_ptr<IoConsole> console;
  // None: no keyring at all (reads give none).
  std::shared_ptr<Keyring> keyring;
  // Opens a link to the helper at the socket path (none: the system one).
  std::function<boost::asio::awaitable<std::shared_ptr<helper::HelperClient>>(std::optional<std::string>)>
      connectEngine;
  std::shared_ptr<AccountApi> accountApi;
  // The account service's origin ("https://host[:port]") and the plain HTTP
  // client of its calls, for the calls that build their own client (set by
  // the composition root: a default here would link TLS into every program
  // that builds the record).
  std::string accountOrigin;
  HttpClientFactory accountHttp;
  ProxyChecker checkProxy;
  // The median connect time to a server (3 tries of 3 s), or none.
  std::function<boost::asio::awaitable<std::optional<std::chrono::nanoseconds>>(VpnServer,
                                                                                std::optional<ProxyConfig>)>
      probeServer;
  // The host name of the account service, as messages name it.
  std::string accountHost;
  // Starts the desktop app / tells whether it runs: none on Linux.
  std::function<void()> launchApp;
  std::function<bool()> appRunning;
  std::function<std::chrono::system_clock::time_point()> now;
  // Ctrl+C: while the returned handle is held, each SIGINT calls the
  // function (on the loop) instead of ending the process.
  std::function<std::shared_ptr<void>(boost::asio::any_io_executor, std::function<void()>)> interrupts;
  // SIGTERM and SIGHUP (a supervisor's stop, a closed terminal), taken over
  // the same way where a connect must not leave a tunnel coming up.
  std::function<std::shared_ptr<void>(boost::asio::any_io_executor, std::function<void()>)> stops;
  std::function<std::optional<std::string>(const std::string&)> readState;
  std::function<void(const std::string&, const std::string&)> writeState;
  std::function<void(const std::string&)> deleteState;
  // How the connect command's races dial (connectTcp on the system).
  ConnectFn connectTcp;
  // The path-MTU test over the open link once a tunnel is up.
  std::function<boost::asio::awaitable<MtuProbeResult>(std::shared_ptr<helper::HelperClient>)> mtuTest;
  // Runs the command's loop until `done` holds; none: the loop runs until
  // the command stops it. Tests drive it on the manual clock.
  std::function<void(boost::asio::io_context&, const std::function<bool()>& done)> runLoop;
  // The diagnostics upload over the account's write API (proxy none: direct).
  std::function<boost::asio::awaitable<WriteResult<SupportUploadReceipt>>(
      qb::Credentials, SupportUploadRequest, std::optional<ProxyConfig>)>
      upload;
  // Writes a new private file, never over an existing one; throws
  // std::system_error.
  std::function<void(const std::string&, const std::vector<std::uint8_t>&)> writeFile;
  std::function<std::string()> cwd;
  std::function<std::string()> uploadId;
  std::string osVersion;
  // The default link's probe map (none: no answer); none: no probe.
  std::function<boost::asio::awaitable<std::optional<boost::json::object>>()> linkProbe;
  // Where support is written to, as the sent message names it.
  std::string supportEmail;

  // The record of the running process: its environment, its console, the
  // system helper socket, the system clock and the private state folder.
  static CliDeps system(char** environ);
  // The part of it the engine-only commands use (light_line.hpp): the
  // environment, console, keyring, helper socket, clock, signals and state
  // folder, without the account service, TLS or the diagnostics.
  static CliDeps local(char** environ);
};

// "https://host:port/" -> "host".
std::string hostOfOrigin(const std::string& origin);

// The environment as a map; an entry without "=" is skipped.
CliEnv envFromProcess(char** environ);

}  // namespace qb::cli
