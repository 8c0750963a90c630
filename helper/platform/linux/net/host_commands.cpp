#include "helper/platform/linux/net/host_commands.hpp"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "helper/util/unique_fd.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

boost::asio::awaitable<CommandResult> runIp(CommandRunner& runner, std::vector<std::string> args,
                                            StepLimit limit) {
  RunOptions options;
  if (limit) options.timeout = *limit;
  co_return co_await runner.run("ip", std::move(args), std::move(options));
}

namespace {

// chmod(1) on a folder as a system call: a failure is not raised (the
// folder stays as it was), as the program's never was.
void setFolderMode(const std::string& path, mode_t mode, const DiskCalls& calls) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)calls.setMode(fd.get(), mode);
}

}  // namespace

void ensurePrivateDir(const LinuxPaths& paths, const DiskCalls& calls) {
  std::error_code ec;
  fs::create_directories(paths.privateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", paths.privateDir, ec);
  setFolderMode(paths.privateDir, 0700, calls);
}

void ensureStateDir(const LinuxPaths& paths, const DiskCalls& calls) {
  std::error_code ec;
  if (fs::exists(paths.stateDir, ec)) return;
  fs::create_directories(paths.stateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", paths.stateDir, ec);
  setFolderMode(paths.stateDir, 0700, calls);
}

}  // namespace qb::helper
