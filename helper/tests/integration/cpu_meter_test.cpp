// The CPU meter against the real /proc: a child of the stand-in VPN client
// burns processor time, and what the meter attributes to the VPN over a
// window must match what the kernel reported for that child through
// /usr/bin/time. Nothing here depends on wall-clock speed: the child says
// when it has finished burning, and the comparison is of CPU seconds.

#include "helper/platform/cpu_meter.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper/platform/linux/cpu/linux_cpu_source.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {
namespace {

using testing::FakeCommandRunner;
using testing::PipedProcess;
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

TEST(CpuMeterOnRealProc, ABusyChildOfTheClientIsCountedAsTheKernelCountsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, like the helper";
  if (::access(kTime, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/time (package time)";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";

  TempTree tree;
  const std::string report = tree.root() + "/time.out";
  // /usr/bin/time stands in for the VPN client; the busy program is its direct child.
  PipedProcess client;
  ASSERT_TRUE(
      client.start({kTime, "-f", "%U %S", "-o", report, kPython, "-c", kBusyChild}, {.pipeInput = true}))
      << "cannot start " << kTime;

  asio::io_context io;
  FakeCommandRunner runner;
  LinuxDeviceFiles files;
  LinuxDeviceState deviceState(io.get_executor(), runner, files);
  const std::int64_t clientPid = client.pid();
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

  ASSERT_TRUE(client.write("x"));
  ASSERT_EQ(client.readLine(120'000), "done\n");
  auto after = source.scopeTimesNow();
  ASSERT_TRUE(after);
  auto sample = meter.sample(rt::Clock::monoMs(), *after);
  ASSERT_TRUE(sample) << "the burn took at least " << kBurnSeconds << " s, so the window is long enough";
  EXPECT_EQ(sample->completeness, CpuCompleteness::complete);
  EXPECT_EQ(sample->scope, CpuScope::helperAndClient);

  ASSERT_TRUE(client.write("x"));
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
