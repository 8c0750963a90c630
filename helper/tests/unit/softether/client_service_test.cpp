#include "helper/softether/client_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeProcess : public ManagedProcess {
 public:
  explicit FakeProcess(int pid) : _pid(pid) {}
  bool kill(int signal) override {
    signals.push_back(signal);
    if (!exited.isCompleted()) exited.complete(-signal);
    return true;
  }
  int pid() const override { return _pid; }
  boost::asio::awaitable<int> exitCode() override { co_return co_await exited.wait(); }
  std::vector<int> signals;
  rt::Completer<int> exited;

 private:
  int _pid;
};

class StartRunner : public CommandRunner {
 public:
  boost::asio::awaitable<CommandResult> run(std::string, std::vector<std::string>, RunOptions) override {
    co_return CommandResult{};
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options) override {
    starts.push_back({executable, args, options.workingDirectory.value_or("")});
    onLine("hello");
    auto p = std::make_shared<FakeProcess>(4000 + static_cast<int>(processes.size()));
    processes.push_back(p);
    co_return p;
  }
  struct Start {
    std::string executable;
    std::vector<std::string> args;
    std::string cwd;
  };
  std::vector<Start> starts;
  std::vector<std::shared_ptr<FakeProcess>> processes;
};

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qb-clientsvc-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "client");
    fs::create_directories(dir / "proc");
    std::ofstream(dir / "client" / "vpnclient") << "binary";
    logger = std::make_shared<HelperLogger>(
        std::make_shared<Redactor>(), [this](const std::string& l) { lines.push_back(l); }, LogLevel::debug);
    runner = std::make_shared<StartRunner>();
    service = std::make_unique<ProcessClientService>((dir / "client").string(), runner, logger,
                                                     (dir / "proc").string());
  }
  void TearDown() override { fs::remove_all(dir); }

  void fakeProcess(const std::string& pid, const std::string& exe, const std::string& cmdline) {
    fs::create_directories(dir / "proc" / pid);
    fs::create_symlink(exe, dir / "proc" / pid / "exe");
    std::ofstream(dir / "proc" / pid / "cmdline", std::ios::binary) << cmdline;
  }

  fs::path dir;
  std::vector<std::string> lines;
  std::shared_ptr<HelperLogger> logger;
  std::shared_ptr<StartRunner> runner;
  std::unique_ptr<ProcessClientService> service;
  boost::asio::io_context io;
};

TEST_F(ClientServiceTest, FindsClientsByExecutableAndCommandLine) {
  auto program = (dir / "client" / "vpnclient").string();
  fs::create_symlink(dir / "client", dir / "linked");
  fakeProcess("100", program, std::string("vpnclient\0execsvc\0", 18));
  fakeProcess("101", program + " (deleted)", std::string("/x/vpnclient\0execsvc\0", 21));  // replaced on disk
  fakeProcess("102", program, std::string("vpnclient\0", 10));                             // one part only
  fakeProcess("103", program, std::string("vpnclient\0stop\0", 15));
  fakeProcess("104", "/usr/bin/other", std::string("other\0execsvc\0", 14));
  fakeProcess("105", (dir / "linked" / "vpnclient").string(),
              std::string("v\0execsvc\0", 10));  // not the exe itself
  fakeProcess("self", program, std::string("vpnclient\0execsvc\0", 18));
  fs::create_directories(dir / "proc" / "106");  // vanished while listing: no exe link
  auto pids = service->clientPids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{100, 101}));

  ProcessClientService noProc((dir / "client").string(), runner, logger, (dir / "missing").string());
  EXPECT_TRUE(noProc.clientPids().empty());
}

TEST_F(ClientServiceTest, StartStopAndLateExits) {
  testing::runFor(io, service->start(), 5s);
  ASSERT_EQ(runner->starts.size(), 1u);
  EXPECT_EQ(runner->starts[0].executable, (dir / "client" / "vpnclient").string());
  EXPECT_EQ(runner->starts[0].args, (std::vector<std::string>{"execsvc"}));
  EXPECT_EQ(runner->starts[0].cwd, (dir / "client").string());
  EXPECT_TRUE(service->checkAlive());
  EXPECT_EQ(service->pid(), 4000);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](auto& l) { return l.find("vpnclient: hello") != std::string::npos; }),
            lines.end());
  testing::runFor(io, service->start(), 5s);  // already running: nothing
  EXPECT_EQ(runner->starts.size(), 1u);

  // The kept child exits on its own.
  runner->processes[0]->exited.complete(3);
  testing::settle(io);
  EXPECT_FALSE(service->checkAlive());
  EXPECT_EQ(service->pid(), std::nullopt);
  EXPECT_NE(lines.back().find("vpnclient exited with code 3"), std::string::npos);

  // A late exit of a replaced child changes nothing.
  testing::runFor(io, service->start(), 5s);
  auto second = runner->processes[1];
  testing::runFor(io, service->stop(), 10s);
  EXPECT_EQ(second->signals, (std::vector<int>{SIGTERM}));
  testing::runFor(io, service->start(), 5s);
  testing::settle(io);
  EXPECT_TRUE(service->checkAlive());
  EXPECT_EQ(service->pid(), 4002);
}

TEST_F(ClientServiceTest, StopKillsAChildThatIgnoresTerm) {
  class Stubborn : public FakeProcess {
   public:
    using FakeProcess::FakeProcess;
    bool kill(int signal) override {
      signals.push_back(signal);
      if (signal == SIGKILL && !exited.isCompleted()) exited.complete(-9);
      return true;
    }
  };
  class StubbornRunner : public StartRunner {
   public:
    boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                  LineHandler, StartOptions) override {
      child = std::make_shared<Stubborn>(77);
      co_return child;
    }
    std::shared_ptr<Stubborn> child;
  };
  rt::ManualClock::Scope clock;
  auto stubborn = std::make_shared<StubbornRunner>();
  ProcessClientService svc((dir / "client").string(), stubborn, logger, (dir / "proc").string());
  testing::runFor(io, svc.start(), 5s);
  auto before = rt::LoopClock::now();
  testing::runFor(io, svc.stop(), 10s);
  EXPECT_EQ(stubborn->child->signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(rt::LoopClock::now() - before, 5s);
  EXPECT_FALSE(svc.checkAlive());
}

}  // namespace
}  // namespace qb::helper
