#pragma once

// The command and directory steps every host-network component shares.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/util/root_file.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// The full path of a system program by its name; none when it is not installed.
using FindProgram = std::function<std::optional<std::string>(std::string_view name)>;

// `ip` with `args`, within `limit` when there is one.
boost::asio::awaitable<CommandResult> runIp(CommandRunner& runner, std::vector<std::string> args,
                                            StepLimit limit = std::nullopt);

// The private run directory, made when missing and set to mode 700 (a
// refused mode is not raised).
void ensurePrivateDir(const LinuxPaths& paths, const DiskCalls& calls = {});

// The state directory, made with mode 700 when missing.
void ensureStateDir(const LinuxPaths& paths, const DiskCalls& calls = {});

}  // namespace qb::helper
