#include "cli/deps.hpp"

#include <cstring>

#include "cli/secret_tool_keyring.hpp"
#include "cli/state_files.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/reach/endpoint_race.hpp"

namespace qb::cli {

CliEnv envFromProcess(char** environ) {
  CliEnv env;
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
  deps.accountApi = std::make_shared<AccountApi>(DeviceInfo{});
  deps.checkProxy = [](ProxyConfig proxy) { return qb::checkProxy(std::move(proxy)); };
  deps.probeServer = [](VpnServer server, std::optional<ProxyConfig> proxy)
      -> boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> {
    ProbeServerOptions options;
    options.proxy = std::move(proxy);
    auto median = co_await qb::probeServer(std::move(server), options);
    if (!median) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(*median);
  };
  deps.accountHost = hostOfOrigin(ApiOrigin::resolve());
  deps.now = [] { return std::chrono::system_clock::now(); };
  auto env = deps.env;
  deps.readState = [env](const std::string& name) { return readStateFile(env, name); };
  deps.writeState = [env](const std::string& name, const std::string& text) {
    writeCliStateFile(env, name, text);
  };
  deps.deleteState = [env](const std::string& name) { deleteStateFile(env, name); };
  return deps;
}

}  // namespace qb::cli
