#pragma once

// Test doubles for the CPU meter and device state: a temporary file tree that
// stands in for /proc, /sys and the power-profile sources, and a command
// runner that answers from a script.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper::testing {

// A temporary directory removed at the end of the test.
class TempTree {
 public:
  const std::string& root() const { return _dir.path(); }
  // Writes `text` at the absolute `path` under the root, making directories.
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::path p = root() + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::trunc | std::ios::binary);
    out << text;
  }
  void remove(const std::string& path) const { std::filesystem::remove_all(root() + path); }
  void mkdir(const std::string& path) const { std::filesystem::create_directories(root() + path); }

 private:
  ::qb::testing::TempDir _dir{"qb-cpu"};
};

// A /proc/<pid>/stat line with the given command name, parent and ticks.
inline std::string statLine(int pid, const std::string& comm, int ppid, long user, long system) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(user) + " " + std::to_string(system) +
         " 0 0 20 0 1 0 100 1000 100 18446744073709551615\n";
}

struct RunCall {
  std::string executable;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout{};
};

// Answers each run with the next scripted result (or the fallback), and
// records the calls.
class FakeCommandRunner : public CommandRunner {
 public:
  std::vector<RunCall> calls;
  std::deque<std::function<CommandResult(const RunCall&)>> script;
  // Loop time each run takes before it answers.
  std::chrono::milliseconds delay{0};
  std::function<CommandResult(const RunCall&)> fallback = [](const RunCall&) {
    return CommandResult{127, "", "No such file or directory", false, false};
  };

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override {
    calls.push_back({std::move(executable), std::move(args), options.timeout});
    if (delay.count() > 0) co_await rt::sleepFor(delay);
    const RunCall& call = calls.back();
    if (script.empty()) co_return fallback(call);
    auto next = std::move(script.front());
    script.pop_front();
    co_return next(call);
  }

  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                LineHandler, StartOptions = {}) override {
    throw std::logic_error("not used");
  }
};

inline std::function<CommandResult(const RunCall&)> answer(int exitCode, std::string out,
                                                           bool timedOut = false) {
  return [=](const RunCall&) { return CommandResult{exitCode, out, "", timedOut, false}; };
}

}  // namespace qb::helper::testing
