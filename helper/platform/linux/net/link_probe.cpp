/*
 * Adapts the runner to the callback through which the core link probe runs `iw`. The probe calls
 * it with arguments and a deadline, and gets the program's output or nothing. A missing program, a
 * failed run and a timeout look the same to it.
 */
#include "helper/platform/linux/net/link_probe.hpp"

#include "helper/util/find_executable.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<std::optional<std::string>> runWithDeadline(CommandRunner& runner,
                                                            std::vector<std::string> args,
                                                            const LinkProbeOptions& options) {
  std::optional<std::string> iw = options.iw ? options.iw : findExecutable("iw");
  if (!iw) co_return std::nullopt;
  RunOptions run;
  run.timeout = options.iwDeadline;
  CommandResult result = co_await runner.run(*iw, std::move(args), run);
  if (!result.ok()) co_return std::nullopt;
  co_return std::move(result.output);
}

qb::LinkProgramRun linkProgramRun(CommandRunner& runner, std::optional<std::string> iw) {
  // The runner is held by reference, the program path by value, so the path needs no owner outside
  // the callback.
  return [&runner, iw = std::move(iw)](
             std::vector<std::string> args,
             std::chrono::nanoseconds deadline) -> asio::awaitable<std::optional<std::string>> {
    // `root` stays empty here, as runWithDeadline does not read it.
    LinkProbeOptions options;
    options.iw = iw;
    options.iwDeadline = deadline;
    co_return co_await runWithDeadline(runner, std::move(args), options);
  };
}

asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(CommandRunner& runner,
                                                                   LinkProbeOptions options) {
  qb::LinkProbeOptions core;
  core.root = options.root;
  core.iwDeadline = options.iwDeadline;
  core.runIw = linkProgramRun(runner, options.iw);
  co_return co_await qb::linuxLinkProbe(std::move(core));
}

}  // namespace qb::helper
