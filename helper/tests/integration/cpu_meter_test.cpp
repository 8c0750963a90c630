// The CPU meter against the real /proc: a child of the stand-in VPN client
// burns processor time, and what the meter attributes to the VPN over a
// window must match what the kernel reported for that child through
// /usr/bin/time. Nothing here depends on wall-clock speed: the child says
// when it has finished burning, and the comparison is of CPU seconds.

#include "helper/platform/linux/cpu_meter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper/platform/linux/linux_cpu_source.hpp"
#include "helper/platform/linux/linux_device_files.hpp"
#include "helper/tests/unit/cpu/cpu_test_support.hpp"
#include "qb_core/runtime/clock.hpp"

extern char** environ;

namespace qb::helper {
namespace {

using testing::FakeCommandRunner;
using testing::TempTree;
namespace asio = boost::asio;

constexpr const char* kTime = "/usr/bin/time";
constexpr const char* kPython = "/usr/bin/python3";
constexpr double kBurnSeconds = 1.5;

// Waits for a byte on stdin, burns CPU seconds, says "done", waits for
// another byte, exits.
const std::string kBusyChild =
    "import os, time\n"
    "os.read(0, 1)\n"
    "start = time.process_time()\n"
    "while time.process_time() - start < " +
    std::to_string(kBurnSeconds) +
    ":\n"
    "    pass\n"
    "os.write(1, b'done\\n')\n"
    "os.read(0, 1)\n";

// A child with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its stdin
  int out = -1;  // read end of its stdout

  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static void start(Child& c, const std::vector<std::string>& argv) {
    int inPipe[2], outPipe[2];
    ASSERT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in = inPipe[1];
    c.out = outPipe[0];
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
  }

  // One line of its output, waiting at most `limitMs`.
  std::string readLine(int limitMs) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, limitMs) != 1) return line;
      char c;
      if (::read(out, &c, 1) != 1) return line;
      line += c;
    }
    return line;
  }

  void poke() const { ASSERT_EQ(::write(in, "x", 1), 1); }

  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

TEST(CpuMeterOnRealProc, ABusyChildOfTheClientIsCountedAsTheKernelCountsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, like the helper";
  if (::access(kTime, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/time (package time)";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";

  TempTree tree;
  const std::string report = tree.root() + "/time.out";
  // /usr/bin/time stands in for the VPN client; the busy program is its direct child.
  Child client;
  ASSERT_NO_FATAL_FAILURE(
      Child::start(client, {kTime, "-f", "%U %S", "-o", report, kPython, "-c", kBusyChild}));

  asio::io_context io;
  FakeCommandRunner runner;
  LinuxDeviceFiles files;
  LinuxDeviceState deviceState(io.get_executor(), runner, files);
  const std::int64_t clientPid = client.pid;
  LinuxCpuSource source([&] { return std::optional<std::int64_t>(clientPid); }, deviceState);
  CpuSampleMeter meter;

  // Wait until the busy program exists and sits in its first read.
  std::optional<CpuScopeTimes> before;
  std::int64_t busyPid = 0;
  for (int i = 0; i < 600 && busyPid == 0; ++i) {
    before = source.scopeTimesNow();
    ASSERT_TRUE(before);
    for (const auto& [pid, seconds] : before->perProcessSeconds) {
      if (pid != clientPid) busyPid = pid;
    }
    if (busyPid == 0) ::usleep(10'000);
  }
  ASSERT_NE(busyPid, 0) << "the busy child never appeared";
  EXPECT_TRUE(before->complete);
  const double busyBefore = before->perProcessSeconds.at(busyPid);
  EXPECT_EQ(meter.sample(rt::Clock::monoMs(), *before), std::nullopt);

  client.poke();
  ASSERT_EQ(client.readLine(120'000), "done\n");
  auto after = source.scopeTimesNow();
  ASSERT_TRUE(after);
  auto sample = meter.sample(rt::Clock::monoMs(), *after);
  ASSERT_TRUE(sample) << "the burn took at least " << kBurnSeconds << " s, so the window is long enough";
  EXPECT_EQ(sample->completeness, CpuCompleteness::complete);
  EXPECT_EQ(sample->scope, CpuScope::helperAndClient);

  client.poke();
  int status = client.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  double user = -1, system = -1;
  std::istringstream(last) >> user >> system;
  ASSERT_GE(user, 0) << "unexpected /usr/bin/time output: " << last;
  ASSERT_GE(system, 0) << "unexpected /usr/bin/time output: " << last;

  // What the child used inside the window: its whole life minus what it had
  // used before the first reading (start-up). Its exit after the second
  // reading costs a few milliseconds at most.
  const double expected = user + system - busyBefore;
  ASSERT_GT(expected, kBurnSeconds * 0.9);
  EXPECT_NEAR(sample->vpnCpuSeconds, expected, expected * 0.10)
      << "time reported " << user << " user + " << system << " system; " << busyBefore
      << " s before the window";
}

}  // namespace
}  // namespace qb::helper
