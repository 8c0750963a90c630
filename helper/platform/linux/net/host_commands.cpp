#include "helper/platform/linux/net/host_commands.hpp"

#include <filesystem>
#include <system_error>

namespace qb::helper {

namespace fs = std::filesystem;

boost::asio::awaitable<CommandResult> runIp(CommandRunner& runner, std::vector<std::string> args,
                                            StepLimit limit) {
  RunOptions options;
  if (limit) options.timeout = *limit;
  co_return co_await runner.run("ip", std::move(args), std::move(options));
}

boost::asio::awaitable<void> ensurePrivateDir(CommandRunner& runner, const LinuxPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.privateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", paths.privateDir, ec);
  std::vector<std::string> args{"700", paths.privateDir};
  co_await runner.run("chmod", std::move(args));
}

boost::asio::awaitable<void> ensureStateDir(CommandRunner& runner, const LinuxPaths& paths) {
  std::error_code ec;
  if (fs::exists(paths.stateDir, ec)) co_return;
  fs::create_directories(paths.stateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", paths.stateDir, ec);
  std::vector<std::string> args{"700", paths.stateDir};
  co_await runner.run("chmod", std::move(args));
}

}  // namespace qb::helper
