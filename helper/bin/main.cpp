// The helper service's entry: the DHCP hook when the DHCP client runs it,
// else the root service itself.

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "helper/app/helper_config.hpp"
#include "helper/app/helper_start.hpp"
#include "helper/app/stop_signals.hpp"
#include "helper/platform/linux/net/dhcp_hook.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::helper;

int runDhcpHookMode(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = runDhcpHook(args, currentEnvironment(), [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  std::fflush(stderr);
  return code;
}

struct HelperRun {
  HelperConfig config;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<HelperApp> app;
  std::shared_ptr<StopSignals> signals;
  qb::rt::Completer<void> stopAsked;
  int exitCode = 0;
};

asio::awaitable<void> serveHelper(asio::io_context& io, HelperRun& run) {
  const Log log(run.logger);
  {
    qb::SystemCommandRunner runner;
    const bool root = co_await runsAsRoot(runner);
    if (!root) {
      std::fprintf(stderr, "quillbarrow-helper must run as root\n");
      run.exitCode = 1;
      co_return;
    }
  }
  // Listening from before the start: a signal during a long start-up (the
  // crash recovery) stops the helper once the start has finished, instead
  // of killing it halfway through undoing a crashed run.
  run.signals = StopSignals::watch(io.get_executor(), log, [&run] { run.stopAsked.complete(); });
  try {
    run.app = co_await startHelper(io.get_executor(), run.config, run.logger);
  } catch (const std::exception& e) {
    log.error("cannot start: " + qb::rt::errorText(e));
    run.exitCode = 1;
    co_return;
  }
  co_await run.stopAsked.wait();
  co_await run.app->stop();
  run.exitCode = 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* hook = std::getenv("QB_DHCP_HOOK");
  if (hook && std::string(hook) == "1") return runDhcpHookMode(argc, argv);

  HelperRun run;
  run.config = HelperConfig::fromEnvironment();
  run.logger = stderrLogger(run.config.logLevel);
  for (const auto& warning : run.config.warnings) run.logger->warn(warning);
  qb::rt::setUnhandledErrorSink([logger = run.logger](std::string_view line) { logger->error(line); });
  {
    asio::io_context io;
    qb::rt::spawn(io, [&io, &run]() -> asio::awaitable<void> {
      co_await serveHelper(io, run);
      // What the services still had running (timers, background reads)
      // ends with the loop.
      io.stop();
    });
    io.run();
    // Released while the loop still exists: the services' sockets, timers
    // and the signal set belong to it. What pending work still holds goes
    // with the loop.
    if (run.signals) run.signals->cancel();
    run.signals.reset();
    run.app.reset();
  }
  std::fflush(stderr);
  return run.exitCode;
}
