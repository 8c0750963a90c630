/*
 * Runs an outside program to its end from plain, blocking code. runProgram resolves the path,
 * builds the run's options with a filtered environment, and hands them to runToEnd, which drives
 * the asynchronous runner on a loop of its own. The runner's result is then turned into the
 * client's exit code and two outputs cut to the size limit.
 */
#include "cli/shell/outside_program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "process/find_executable.hpp"

namespace qb::cli {

namespace {

// The runner's exit code as the client always gave it: 128 + n for signal n.
int clientExitCode(const CommandResult& result) {
  // Checked first, so a run that was stopped gives -1 whatever exit code came with it.
  if (result.timedOut || result.cancelled) return -1;
  // Death by a signal comes as a negative number: -9 gives 128 + 9 = 137.
  if (result.exitCode < 0) return 128 - result.exitCode;
  return result.exitCode;
}

// Waits for the run on a private loop: the callers (the keyring) are plain
// calls. Background work the run leaves (a child that outlived its kill) goes
// with the loop.
CommandResult runToEnd(CommandRunner& runner, std::string path, std::vector<std::string> args,
                       RunOptions run) {
  boost::asio::io_context io;
  std::optional<CommandResult> result;
  std::exception_ptr failure;
  // The handler writes to locals of this function by reference, which holds because the loop runs
  // only inside this call.
  boost::asio::co_spawn(io, runner.run(std::move(path), std::move(args), std::move(run)),
                        [&](std::exception_ptr e, CommandResult r) {
                          if (e)
                            failure = e;
                          else
                            result = std::move(r);
                        });
  // Stops as soon as an outcome is stored, so work still pending on the loop cannot hold the
  // caller up. run_one gives 0 when the loop has run out of work, which leads to the throw for a
  // missing result.
  while (!result && !failure && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the program's run ended without an answer");
  return std::move(*result);
}

}  // namespace

bool isSecretVariable(const std::string& name) {
  return name == "QB_PASSWORD" || name == "QB_PROXY_PASSWORD";
}

std::map<std::string, std::string> childEnvironment(const CliEnv& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env)
    if (!isSecretVariable(name)) out.emplace(name, value);
  return out;
}

ProcResult runProgram(CommandRunner& runner, const std::string& executable,
                      const std::vector<std::string>& args, const std::optional<std::string>& input,
                      const CliEnv& env, ProcessOptions options) {
  std::optional<std::string> path = executable;
  // A bare name is searched for; a name with a slash is taken as the path as it stands.
  if (executable.find('/') == std::string::npos) path = findExecutable(executable);
  if (!path) throw std::system_error(ENOENT, std::generic_category(), "cannot start " + executable);
  RunOptions run;
  run.timeout = options.limit;
  run.environment = childEnvironment(env);
  // Must stay false: the filtered map is the child's whole environment, and inheriting would bring
  // the password variables back.
  run.inheritEnvironment = false;
  run.input = input;
  CommandResult result = runToEnd(runner, std::move(*path), args, std::move(run));
  if (result.outputNotText) throw std::runtime_error(executable + " wrote output that is not valid UTF-8");
  ProcResult out;
  out.exitCode = clientExitCode(result);
  out.stdout = std::move(result.output);
  out.stderr = std::move(result.errorOutput);
  if (out.stdout.size() > options.maxOutput) out.stdout.resize(options.maxOutput);
  if (out.stderr.size() > options.maxOutput) out.stderr.resize(options.maxOutput);
  return out;
}

}  // namespace qb::cli
