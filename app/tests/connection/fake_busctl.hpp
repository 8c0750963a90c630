#pragma once

// A process runner for tests that runs nothing: it records each run and
// answers what the test set (by default: the program is not installed), or
// throws.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/command_runner.hpp"

namespace qb::app::testing {

class FakeBusctl : public CommandRunner {
 public:
  FakeBusctl() { result.exitCode = 127; }

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options) override {
    runs.push_back({std::move(executable), std::move(args), options.timeout});
    if (throws) throw std::runtime_error("no runner");
    co_return result;
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                LineHandler, StartOptions) override {
    throw std::runtime_error("not here");
  }

  struct Run {
    std::string executable;
    std::vector<std::string> args;
    std::chrono::nanoseconds timeout;
  };
  std::vector<Run> runs;
  CommandResult result;
  bool throws = false;
};

}  // namespace qb::app::testing
