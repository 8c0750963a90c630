/*
 * Gets the server list by running a sibling program and reading the JSON it prints.
 * serverListProgramPath finds the program, and serverListProgram wraps the run in a
 * ServerListFetch that ends in readServerListAnswer. serverListAnswer writes the form which that
 * reader expects, so the two have to change together. An unusable run or answer becomes a
 * ToolFailure built by serverListUnavailable.
 */
#include "helper/tool/server_list_program.hpp"

#include <boost/json/parse.hpp>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "process/system_command_runner.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {

namespace {

namespace bj = boost::json;

// A reason from the program's output goes on one line of standard error;
// whatever the program printed, the line stays short.
constexpr std::size_t kServerListReasonCap = 1024;

// The cap counts bytes, so the cut can fall inside a multi-byte character; validUtf8Prefix is
// applied to the cut text for that reason. Shorter text passes unchanged.
std::string serverListReasonText(std::string_view text) {
  if (text.size() > kServerListReasonCap) text = validUtf8Prefix(text.substr(0, kServerListReasonCap));
  return std::string(text);
}

// The first line of what the program wrote on standard error, if any.
std::string serverListFirstErrorLine(const std::string& err) {
  // Without a newline, find gives npos and substr keeps the whole text.
  return serverListReasonText(std::string_view(err).substr(0, err.find('\n')));
}

// Timeout and cancellation are tested first, so the exit code of a stopped run is not reported as
// its cause. A negative code is a signal number: -9 reads "ended by signal 9".
std::string serverListRunFailure(const CommandResult& run, const std::string& name) {
  if (run.timedOut || run.cancelled) return name + " timed out";
  if (run.exitCode < 0) return name + " ended by signal " + std::to_string(-run.exitCode);
  // 127: the runner could not start it (or the loader could not).
  std::string reason =
      run.exitCode == 127 ? "cannot run " + name : name + " exited with code " + std::to_string(run.exitCode);
  if (auto line = serverListFirstErrorLine(run.errorOutput); !line.empty()) reason += ": " + line;
  return reason;
}

}  // namespace

ToolFailure serverListUnavailable(const std::string& reason) {
  return ToolFailure(kExitFailed, "server directory not available: " + reason);
}

std::string serverListAnswer(const ServersResult& result) {
  bj::object answer;
  if (const auto* ok = std::get_if<ServersOk>(&result))
    answer["directory"] = ok->directory.toJson();
  else
    answer["failure"] = std::get<ServersFailed>(result).toString();
  return json::write(answer);
}

ServersResult readServerListAnswer(const CommandResult& run, const std::filesystem::path& program) {
  if (!run.ok()) throw serverListUnavailable(serverListRunFailure(run, program.string()));
  boost::system::error_code ec;
  const bj::value answer = bj::parse(run.output, ec);
  const bj::object* fields = !ec ? answer.if_object() : nullptr;
  // Exactly one key is accepted. A "failure" that is not a string, or a directory that fromJson
  // refuses, falls through to the last throw.
  if (fields && fields->size() == 1) {
    if (const bj::value* failure = fields->if_contains("failure"); failure && failure->is_string())
      throw serverListUnavailable(serverListReasonText(failure->get_string()));
    if (const bj::value* directory = fields->if_contains("directory")) {
      if (auto read = ServerDirectory::fromJson(*directory)) return ServersOk{std::move(*read)};
    }
  }
  throw serverListUnavailable(program.string() + " printed no server directory");
}

std::filesystem::path serverListProgramFor(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  auto beside = folder / kServerListProgram;
  std::error_code ec;
  // The error-code form gives false for a missing file instead of throwing. For /usr/bin/qbctl
  // with nothing beside it, the result is /usr/lib/quillbarrow/qbctl-servers.
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return folder.parent_path() / kServerListInstalledDir / kServerListProgram;
}

std::filesystem::path serverListProgramPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the installed place is all there is to try.
  if (ec) self = std::filesystem::path("/usr/bin") / "qbctl";
  return serverListProgramFor(self);
}

ServerListFetch serverListProgram(std::filesystem::path program, std::chrono::nanoseconds limit) {
  // `program` and `limit` live in the function object, not in the coroutine, and `program` is read
  // again after the run. The caller must keep the function alive until the awaitable ends, as
  // `fetch` does in connect.
  return [program = std::move(program), limit](
             std::string user, std::string password) -> boost::asio::awaitable<ServersResult> {
    RunOptions options;
    options.timeout = limit;
    options.environment =
        std::map<std::string, std::string>{{"QB_USER", std::move(user)}, {"QB_PASS", std::move(password)}};
    SystemCommandRunner runner;
    auto running = runner.run(program.string(), {}, std::move(options));
    const CommandResult run = co_await std::move(running);
    co_return readServerListAnswer(run, program);
  };
}

}  // namespace qb::helper::qbctl
