#pragma once

// A CommandRunner that records every argument vector and answers from a
// script, and a child process that only exits when told or when killed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/algorithm/string/join.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper::testing {

struct RecordedRun {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout;

  // "ip route del 192.0.2.1/32 proto 157"
  std::string line() const { return program + (args.empty() ? "" : " " + boost::algorithm::join(args, " ")); }
};

class FakeProcess : public ManagedProcess {
 public:
  bool exitOnTerm = true;
  std::vector<int> signals;

  bool kill(int signal) override {
    signals.push_back(signal);
    if (signal == SIGKILL || (signal == SIGTERM && exitOnTerm)) _exit.complete(-signal);
    return true;
  }
  int pid() const override { return 4242; }
  boost::asio::awaitable<int> exitCode() override { return _exit.wait(); }
  bool exited() const { return _exit.isCompleted(); }

 private:
  rt::Completer<int> _exit;
};

class FakeRunner : public CommandRunner {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> args;
    LineHandler onLine;
    StartOptions options;
  };

  std::vector<RecordedRun> runs;
  std::vector<Started> starts;
  // Answers a run; the default succeeds with no output.
  std::function<CommandResult(const RecordedRun&)> answer;
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override {
    runs.push_back({std::move(executable), std::move(args), options.timeout});
    co_return answer ? answer(runs.back()) : CommandResult{};
  }

  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options = {}) override {
    starts.push_back({std::move(executable), std::move(args), std::move(onLine), std::move(options)});
    auto started = process;
    process = std::make_shared<FakeProcess>();
    co_return started;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.line());
    return out;
  }
  // Only the `ip` runs, without the program name.
  std::vector<std::string> ipLines() const {
    std::vector<std::string> out;
    for (const auto& r : runs) {
      if (r.program == "ip") out.push_back(boost::algorithm::join(r.args, " "));
    }
    return out;
  }
};

inline CommandResult failed(int exitCode, std::string stderrText = {}) {
  CommandResult r;
  r.exitCode = exitCode;
  r.stderr = std::move(stderrText);
  return r;
}
inline CommandResult printed(std::string stdoutText) {
  CommandResult r;
  r.stdout = std::move(stdoutText);
  return r;
}

struct TempDir : ::qb::testing::TempDir {
  TempDir() : ::qb::testing::TempDir("qb-hostnet") {}
};

// The whole file, or "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A LinuxNetwork over a fake runner, with its directories in a temporary folder.
struct NetworkUnderTest {
  TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogCapture log;
  LinuxPaths paths = [this] {
    auto p = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    p.sysClassNet = dir.path() + "/sys/class/net";
    p.procSysNet = dir.path() + "/proc/sys/net";
    return p;
  }();
  std::optional<std::string> udhcpc = std::string("/sbin/udhcpc");
  LinuxNetwork net{runner,
                   paths,
                   log.log(),
                   "/usr/sbin/quillbarrow-helper",
                   nullptr,
                   LinuxNetworkSettings{std::chrono::milliseconds(250), [this](std::string_view) { return udhcpc; }}};
};

}  // namespace qb::helper::testing
