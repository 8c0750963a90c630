#pragma once

// The account service's server list for "qbctl connect --cdn", asked by a
// sibling program, qbctl-servers. qbctl itself then links no TLS, HTTP or
// proxy code, which keeps the start of every other command short.
//
// qbctl-servers reads QB_USER and QB_PASS from its environment (never its
// arguments) and prints one JSON object on standard output:
//   {"directory": <the directory in its cached form>}   the list was fetched
//   {"failure": "<text>"}                                the service's failure
// and exits 0 either way.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "helper/tool/qbctl_run.hpp"
#include "helper/tool/tool_failure.hpp"
#include "process/command_runner.hpp"
#include "qb_core/account/account_result.hpp"

namespace qb::helper::qbctl {

inline constexpr std::string_view kServerListProgram = "qbctl-servers";
// Where the package puts it, under the prefix whose bin/ holds qbctl.
inline constexpr std::string_view kServerListInstalledDir = "lib/quillbarrow";
// As long as qbctl waits for any answer.
inline constexpr std::chrono::seconds kServerListLimit{60};

// The one line qbctl-servers prints for `result`.
std::string serverListAnswer(const ServersResult& result);

// The directory in what a run of `program` gave. Anything else (the
// service's failure, a program that could not start, failed, ran past its
// limit or printed something else) throws the ToolFailure
// "server directory not available: <reason>", exit code 1; the reasons name
// the program by its path.
ServersResult readServerListAnswer(const CommandResult& run, const std::filesystem::path& program);

// The failure every unusable server list ends the command with.
ToolFailure serverListUnavailable(const std::string& reason);

// qbctl-servers beside `executable` (a build tree), else in the installed
// folder; the second when neither exists, so the run reports it missing.
std::filesystem::path serverListProgramFor(const std::filesystem::path& executable);
// The same for this process, found through /proc/self/exe (never argv[0] or
// PATH, which the caller chooses).
std::filesystem::path serverListProgramPath();

// Runs `program` with the account in its environment, at most `limit`.
ServerListFetch serverListProgram(std::filesystem::path program,
                                  std::chrono::nanoseconds limit = kServerListLimit);

}  // namespace qb::helper::qbctl
