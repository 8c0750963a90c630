/*
 * Drives the service that starts, watches, finds and stops the client process, without running a
 * real client. Starts go to a fake runner that records the program, the arguments and the signals,
 * while lookups read a made-up process directory built by the tests. The object follows one child
 * at a time: start keeps it, an exit or stop lets it go, and a later start gets a new one. The
 * event loop has to run before an exit shows, so the tests settle it after causing one.
 */
#include "helper/softether/client_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "helper/testing/fake_command_runner.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FakeCommandRunner;

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "client");
    fs::create_directories(dir / "proc");
    std::ofstream(dir / "client" / "vpnclient") << "binary";
    runner = std::make_shared<FakeCommandRunner>();
    runner->startLines = {"hello"};
    // Process numbers count up from here, one per start, so the third start in a test gets 4002.
    runner->nextPid = 4000;
    service = std::make_unique<ProcessClientService>((dir / "client").string(), runner, logs.log(),
                                                     (dir / "proc").string());
  }

  // The exe link is stored as mere text, so its target need not exist. The parts of cmdline are
  // split by zero bytes, which is why callers pass the length: "vpnclient", a zero, "execsvc" and
  // a zero make 18 bytes.
  void fakeProcess(const std::string& pid, const std::string& exe, const std::string& cmdline) {
    fs::create_directories(dir / "proc" / pid);
    fs::create_symlink(exe, dir / "proc" / pid / "exe");
    std::ofstream(dir / "proc" / pid / "cmdline", std::ios::binary) << cmdline;
  }

  qb::testing::TempDir tmp{"qb-clientsvc"};
  fs::path dir = tmp.path();
  testing::LogCapture logs;
  std::shared_ptr<FakeCommandRunner> runner;
  std::unique_ptr<ProcessClientService> service;
  boost::asio::io_context io;
};

TEST_F(ClientServiceTest, FindsClientsByExecutableAndCommandLine) {
  auto program = (dir / "client" / "vpnclient").string();
  fs::create_symlink(dir / "client", dir / "linked");
  fakeProcess("100", program, std::string("vpnclient\0execsvc\0", 18));
  // Linux adds " (deleted)" to the link once the program file has been removed or replaced. Such a
  // client still runs and must be found, or an upgrade on disk would hide it.
  fakeProcess("101", program + " (deleted)", std::string("/x/vpnclient\0execsvc\0", 21));  // replaced on disk
  fakeProcess("102", program, std::string("vpnclient\0", 10));                             // one part only
  // The right program with another command is not a running service, so the second part has to
  // match as well.
  fakeProcess("103", program, std::string("vpnclient\0stop\0", 15));
  fakeProcess("104", "/usr/bin/other", std::string("other\0execsvc\0", 14));
  fakeProcess("105", (dir / "linked" / "vpnclient").string(),
              std::string("v\0execsvc\0", 10));  // not the exe itself
  // This entry would match in every other way, but its name is not a number.
  fakeProcess("self", program, std::string("vpnclient\0execsvc\0", 18));
  fs::create_directories(dir / "proc" / "106");  // vanished while listing: no exe link
  // A read that fails (as a process that ends mid-read fails it with
  // ESRCH; here a folder in the file's place fails it with EISDIR) is a
  // process gone, not an exception out of the scan.
  fs::create_directories(dir / "proc" / "107");
  fs::create_symlink(program, dir / "proc" / "107" / "exe");
  fs::create_directories(dir / "proc" / "107" / "cmdline");
  auto pids = service->clientPids();
  // A directory listing has no set order, so the numbers are sorted before the comparison.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{100, 101}));

  // A missing process directory gives an empty list, not an exception.
  ProcessClientService noProc((dir / "client").string(), runner, logs.log(), (dir / "missing").string());
  EXPECT_TRUE(noProc.clientPids().empty());
}

TEST_F(ClientServiceTest, AKilledClientHasExitedOnlyWhenNoThreadOfItRuns) {
  // Lays out one thread as Linux does, at pid/task/tid/stat, where the state letter follows the
  // name in brackets.
  auto task = [&](const std::string& pid, const std::string& tid, const std::string& stat) {
    fs::create_directories(dir / "proc" / pid / "task" / tid);
    std::ofstream(dir / "proc" / pid / "task" / tid / "stat") << stat;
  };
  const auto proc = (dir / "proc").string();
  // No folder was made for 200, and that alone counts as exited.
  EXPECT_TRUE(processExited(200, proc));  // reaped
  task("201", "201", "201 (vpnclient) Z 1 201 201 0");
  EXPECT_TRUE(processExited(201, proc));  // a zombie waiting for its reaper
  // The main thread is gone, another still holds the sockets.
  task("202", "202", "202 (vpnclient) Z 1 202 202 0");
  // The name itself holds brackets and a space, so the state S has to be looked for after the last
  // closing bracket. Stopping at the first one would land inside the name.
  task("202", "203", "203 (vpn) client)) S 1 202 202 0");
  EXPECT_FALSE(processExited(202, proc));
  task("204", "204", "204 (x) R 1");
  // The unreadable thread counts as gone, yet the process is still alive because thread 204 is
  // running.
  task("204", "205", "");  // ended while read
  // A thread's stat that cannot be read is a thread gone.
  fs::create_directories(dir / "proc" / "206" / "task" / "206" / "stat");
  EXPECT_TRUE(processExited(206, proc));
  EXPECT_FALSE(processExited(204, proc));
  // 205 exists just as a thread inside 204 and has no folder of its own, so as a process it is
  // gone.
  EXPECT_TRUE(processExited(205, proc));
  // The test's own process in the real /proc checks the parser against what the kernel writes.
  EXPECT_FALSE(processExited(::getpid(), "/proc"));
}

TEST_F(ClientServiceTest, StartStopAndLateExits) {
  qb::testing::runFor(io, service->start(), 5s);
  ASSERT_EQ(runner->starts.size(), 1u);
  EXPECT_EQ(runner->starts[0].program, (dir / "client" / "vpnclient").string());
  EXPECT_EQ(runner->starts[0].args, (std::vector<std::string>{"execsvc"}));
  EXPECT_EQ(runner->starts[0].options.workingDirectory.value_or(""), (dir / "client").string());
  EXPECT_TRUE(service->checkAlive());
  EXPECT_EQ(service->pid(), 4000);
  EXPECT_TRUE(logs.has(LogLevel::debug, "vpnclient: hello"));
  // The count of starts stays at one, so a repeated start does not leave a second client beside
  // the first.
  qb::testing::runFor(io, service->start(), 5s);  // already running: nothing
  EXPECT_EQ(runner->starts.size(), 1u);

  // The kept child exits on its own.
  runner->starts[0].process->exit(3);
  // The exit is noticed by work waiting on the loop, so the loop must run before the state is
  // checked.
  qb::testing::settle(io);
  EXPECT_FALSE(service->checkAlive());
  EXPECT_EQ(service->pid(), std::nullopt);
  EXPECT_EQ(logs.lines().back(), (testing::LogCapture::Line{LogLevel::warn, "vpnclient exited with code 3"}));

  // A late exit of a replaced child changes nothing.
  qb::testing::runFor(io, service->start(), 5s);
  auto second = runner->starts.at(1).process;
  qb::testing::runFor(io, service->stop(), 10s);
  // The fake child ends on SIGTERM, so no SIGKILL follows.
  EXPECT_EQ(second->signals, (std::vector<int>{SIGTERM}));
  qb::testing::runFor(io, service->start(), 5s);
  // Gives any exit still pending from the stopped child 4001 its chance to arrive. It must not
  // clear the state of 4002, which has taken its place.
  qb::testing::settle(io);
  EXPECT_TRUE(service->checkAlive());
  EXPECT_EQ(service->pid(), 4002);
}

TEST_F(ClientServiceTest, StopKillsAChildThatIgnoresTerm) {
  rt::ManualClock::Scope clock;
  auto stubborn = std::make_shared<FakeCommandRunner>();
  stubborn->childrenExitOnTerm = false;
  // The runner is handed over when the service is made, so a child that behaves differently needs
  // a service of its own.
  ProcessClientService svc((dir / "client").string(), stubborn, logs.log(), (dir / "proc").string());
  qb::testing::runFor(io, svc.start(), 5s);
  // Taken after the start, so the span measured below covers stop alone.
  auto before = rt::LoopClock::now();
  qb::testing::runFor(io, svc.stop(), 10s);
  EXPECT_EQ(stubborn->starts.at(0).process->signals, (std::vector<int>{SIGTERM, SIGKILL}));
  // The wait between the two signals is exactly 5 seconds. Comparing for equality works because
  // the clock is driven by hand, and the 10 second limit above leaves room for the wait.
  EXPECT_EQ(rt::LoopClock::now() - before, 5s);
  EXPECT_FALSE(svc.checkAlive());
}

}  // namespace
}  // namespace qb::helper
