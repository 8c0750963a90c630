#pragma once

// One queued `vpncmd` run. A job is made with its arguments, or reserved
// without them so that its owner holds a place in the queue before it knows
// the command; the queue starts the run only once the job is ready.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/command_runner.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::helper {

struct VpncmdJob {
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> workingDirectory;  // none: the VPN client directory
  std::chrono::nanoseconds timeout{};
  std::optional<rt::LoopClock::time_point> deadline;  // latest start
  // The time-out the run got: shorter than `timeout` when it started close
  // to its deadline; none while it has not started.
  std::optional<std::chrono::nanoseconds> runTimeout;
  // Why the run was not started: the management port was not the client's.
  std::optional<std::string> refused;
  rt::CancelToken cancel;
  rt::Completer<CommandResult> result;
  rt::Completer<void> ready;
  // Fires the deadline when the job is still waiting then; cancelled when it leaves the queue.
  std::shared_ptr<rt::Timer> deadlineTimer;

  // A job with its arguments: ready at once.
  static std::shared_ptr<VpncmdJob> make(std::vector<std::string> arguments, std::optional<std::string> cwd,
                                         std::chrono::nanoseconds timeout,
                                         std::optional<rt::LoopClock::time_point> deadline = std::nullopt) {
    auto job = std::make_shared<VpncmdJob>();
    job->arguments = std::move(arguments);
    job->workingDirectory = std::move(cwd);
    job->timeout = timeout;
    job->deadline = deadline;
    job->ready.complete();
    return job;
  }
  // A place in the queue without arguments yet.
  static std::shared_ptr<VpncmdJob> reserved(std::chrono::nanoseconds timeout) {
    auto job = std::make_shared<VpncmdJob>();
    job->timeout = timeout;
    return job;
  }

  void fill(std::vector<std::string> args) {
    if (ready.isCompleted()) return;
    arguments = std::move(args);
    ready.complete();
  }
  void abandon() { ready.complete(); }
};

}  // namespace qb::helper
