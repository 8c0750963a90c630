// The composition root of quillbarrow: the one place that wires every real
// effect into the deps record the commands use.

#include <unistd.h>

#include "cli/connect/connect_run.hpp"
#include "cli/diag/diag_send.hpp"
#include "cli/shell/outside_program.hpp"
#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/account/account_service.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/stats/link_probe.hpp"

namespace qb::cli {

CliDeps CliDeps::system(char** environ) {
  CliDeps deps = local(environ);
  auto runner = std::make_shared<SystemCommandRunner>();
  auto account = AccountService::fromEnv(deps.env);
  deps.accountOrigin = account.origin;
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
  deps.connectTcp = qb::connectTcp;
  deps.mtuTest = mtuTestFor;
  // The upload goes where the account calls go: a lab's stand-in origin and
  // its CA when one is configured, else the build's own.
  AccountWriteApiOptions writeOptions;
  writeOptions.base = ApiOrigin::appBase(deps.accountOrigin);
  writeOptions.clientFactory = deps.accountHttp;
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
    if (!::getcwd(buffer.data(), buffer.size())) return std::string(".");
    return std::string(buffer.data());
  };
  deps.uploadId = [] { return randomUploadId(); };
  deps.osVersion = systemOsVersion();
  ProgramCallOptions iw;
  iw.environment = childEnvironment(deps.env);
  // No `iw`, or output that is not text: the figures it gives stay out.
  deps.linkProbe = [iwCall = programCall(
                        runner, "iw", iw)]() -> boost::asio::awaitable<std::optional<boost::json::object>> {
    LinkProbeOptions options;
    options.runIw = iwCall;
    co_return co_await linuxLinkProbe(std::move(options));
  };
  deps.supportEmail = buildSettings().supportEmail;
  return deps;
}

}  // namespace qb::cli
