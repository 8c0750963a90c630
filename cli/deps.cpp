/*
 * Connects the commands to the real machine: CliDeps::system fills one CliDeps with the keyring,
 * helper link, account calls, signals, state files and upload, which commands then reach through
 * its members. The environment is parsed first, because the keyring, the account service, the
 * state files and the `iw` runs are built from it. The account service then supplies the origin
 * and HTTP client shared by the account API and the upload. The state and probe lambdas capture
 * their own copy of the environment, not the CliDeps that is returned.
 */
#include "cli/deps.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "cli/account_service.hpp"
#include "cli/connect_run.hpp"
#include "cli/diag_send.hpp"
#include "cli/process_runner.hpp"
#include "cli/secret_tool_keyring.hpp"
#include "cli/signal_events.hpp"
#include "cli/state_files.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/support/link_probe.hpp"

namespace qb::cli {

CliEnv envFromProcess(char** environ) {
  CliEnv env;
  // A null environ gives an empty result. Each entry is split at its first '=', so "A=b=c" sets A
  // to "b=c"; an entry without one is skipped.
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

std::string hostOfOrigin(const std::string& origin) {
  std::string host = origin;
  if (auto p = host.find("://"); p != std::string::npos) host.erase(0, p + 3);
  if (auto p = host.find_first_of(":/"); p != std::string::npos) host.resize(p);
  return host;
}

CliDeps CliDeps::system(char** environ) {
  CliDeps deps;
  deps.env = envFromProcess(environ);
  deps.console = std::make_shared<SystemConsole>();
  deps.keyring = SecretToolKeyring::forPlatform(deps.env);
  deps.connectEngine = [](std::optional<std::string> path) {
    return helper::HelperClient::connect(std::move(path));
  };
  auto account = AccountService::fromEnv(deps.env);
  deps.accountOrigin = account.origin;
  // The lambda holds its own shared pointer to the console, so warnings can still be printed after
  // this function returns.
  deps.accountHttp =
      account.clientFactory([console = deps.console](const std::string& line) { console->err(line); });
  deps.accountApi =
      std::make_shared<AccountApi>(DeviceInfo{}, AccountApiOptions{account.origin, deps.accountHttp});
  deps.checkProxy = [](ProxyConfig proxy) { return qb::checkProxy(std::move(proxy)); };
  deps.probeServer = [](VpnServer server, std::optional<ProxyConfig> proxy)
      -> boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> {
    ProbeServerOptions options;
    options.proxy = std::move(proxy);
    auto median = co_await qb::probeServer(std::move(server), options);
    if (!median) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(*median);
  };
  deps.accountHost = hostOfOrigin(account.origin);
  deps.interrupts = signalEvents({SIGINT});
  deps.stops = signalEvents({SIGTERM, SIGHUP});
  deps.now = [] { return std::chrono::system_clock::now(); };
  auto env = deps.env;
  deps.readState = [env](const std::string& name) { return readStateFile(env, name); };
  deps.writeState = [env](const std::string& name, const std::string& text) {
    writeCliStateFile(env, name, text);
  };
  deps.deleteState = [env](const std::string& name) { deleteStateFile(env, name); };
  deps.connectTcp = qb::connectTcp;
  deps.mtuTest = mtuTestFor;
  // The upload goes where the account calls go: a lab's stand-in origin and
  // its CA when one is configured, else the build's own.
  AccountWriteApiOptions writeOptions;
  writeOptions.base = ApiOrigin::appBase(deps.accountOrigin);
  writeOptions.clientFactory = deps.accountHttp;
  // The coroutine reads writeOptions from the closure when it starts, so the function object must
  // still exist when the awaitable is first awaited. Each upload builds its own API object, which
  // lives until the answer arrives.
  deps.upload =
      [writeOptions](
          qb::Credentials credentials, SupportUploadRequest request,
          std::optional<ProxyConfig> proxy) -> boost::asio::awaitable<WriteResult<SupportUploadReceipt>> {
    HttpAccountWriteApi api(DeviceInfo{}, writeOptions);
    co_return co_await api.diagnosticsUpload(std::move(credentials), std::move(request), std::nullopt, {},
                                             std::move(proxy));
  };
  deps.writeFile = writePrivateFile;
  deps.cwd = [] {
    std::vector<char> buffer(4096);
    // A failed getcwd, for example on a path longer than the buffer, falls back to the relative
    // ".".
    if (!::getcwd(buffer.data(), buffer.size())) return std::string(".");
    return std::string(buffer.data());
  };
  deps.uploadId = [] { return randomUploadId(); };
  deps.osVersion = systemOsVersion();
  deps.linkProbe = [env]() -> boost::asio::awaitable<std::optional<boost::json::object>> {
    LinkProbeOptions options;
    options.runIw =
        [env](std::vector<std::string> args,
              std::chrono::nanoseconds deadline) -> boost::asio::awaitable<std::optional<std::string>> {
      try {
        ProcessOptions limits;
        limits.limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
        limits.termGrace = std::chrono::milliseconds(200);
        auto result = runProcess("iw", args, std::nullopt, env, limits);
        // Output counts only with exit code 0; any other code ends in none, like a failure to run.
        if (result.exitCode == 0) co_return result.stdout;
      } catch (const std::exception&) {
        // No `iw`, or output that is not text: the figures it gives stay out.
      }
      co_return std::nullopt;
    };
    co_return co_await linuxLinkProbe(std::move(options));
  };
  deps.supportEmail = buildSettings().supportEmail;
  return deps;
}

}  // namespace qb::cli
