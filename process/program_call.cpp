/*
 * Binds a runner, a program and its options into a reusable callable that reduces each run to its
 * output or nothing. The coroutine reads its captures through the closure, so the closure must
 * outlive the awaited call.
 */
#include "process/program_call.hpp"

#include "process/find_executable.hpp"

namespace qb {

namespace asio = boost::asio;

ProgramCall programCall(std::shared_ptr<CommandRunner> runner, std::string program,
                        ProgramCallOptions options) {
  return [runner = std::move(runner), program = std::move(program), options = std::move(options)](
             std::vector<std::string> args,
             std::chrono::nanoseconds deadline) -> asio::awaitable<std::optional<std::string>> {
    std::optional<std::string> path = program;
    // Without a search path the program goes to the runner as given.
    if (options.searchPath) path = findExecutable(program, options.searchPath);
    if (!path) co_return std::nullopt;
    RunOptions run;
    run.timeout = deadline;
    run.environment = options.environment;
    run.inheritEnvironment = !options.environment;
    CommandResult result = co_await runner->run(*path, std::move(args), std::move(run));
    if (!result.ok() || result.outputNotText) co_return std::nullopt;
    co_return std::move(result.output);
  };
}

}  // namespace qb
