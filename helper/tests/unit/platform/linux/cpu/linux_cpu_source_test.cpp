/*
 * Runs LinuxCpuSource over a temporary copy of the proc and cgroup files and checks processor
 * times, the capacity bound and the device state it reports. The fixture passes in file functions
 * that log each path, so tests can prove which files were read and in what order. Process times
 * add up the helper, the VPN client and the client's direct children; a missing helper record
 * voids the sample, while other gaps only leave parts unknown. The device state is filled in by
 * background reads and never holds up a sample.
 */
#include "helper/platform/linux/cpu/linux_cpu_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::statLine;
using testing::TempTree;
namespace asio = boost::asio;

// Busy is 400 + 100 = 500 ticks, the total with 1500 idle is 2000, and there are two processors.
constexpr const char* kProcStat = "cpu 400 0 100 1500 0\ncpu0 200 0 50 750 0\ncpu1 200 0 50 750 0\n";

// A fixture tree: the helper (pid 10), the VPN client (pid 20) and its
// children, read through the source's file functions with a log of paths.
class LinuxCpuSourceTest : public ::testing::Test {
 protected:
  // The ticks are 50 for the helper, 150 for the client, and 10 and 40 for its children. The name
  // of process 22 holds a closing parenthesis, so a parser stopping at the first one would misread
  // its fields.
  LinuxCpuSourceTest() {
    tree.write("/proc/self/stat", statLine(10, "quillbarrow-helper", 1, 30, 20));
    tree.write("/proc/20/stat", statLine(20, "vpnclient", 10, 100, 50));
    tree.write("/proc/20/task/20/children", "21 22");
    tree.write("/proc/21/stat", statLine(21, "child one", 20, 7, 3));
    tree.write("/proc/22/stat", statLine(22, "child) (two", 20, 40, 0));
    tree.write("/proc/stat", kProcStat);
  }

  // The source asks for the client's pid through a function that reads the fixture's member, so a
  // test can change clientPid after the source was made. The file functions refer to the fixture
  // as well, so the source must not outlive it.
  LinuxCpuSource makeSource() {
    return LinuxCpuSource([this] { return clientPid; }, deviceState,
                          [this](const std::string& path) {
                            log.push_back("read " + path);
                            return readFileText(tree.root() + path);
                          },
                          [this](const std::string& dir) {
                            log.push_back("list " + dir);
                            return listNames(tree.root() + dir);
                          });
  }

  // Compares whole entries, so the text must be the operation, a blank and the path without the
  // temporary root.
  bool logged(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  TempTree tree;
  asio::io_context io;
  FakeCommandRunner runner{FakeReply::missing()};
  // The tree has to be declared before this member, which takes its root, and the device state
  // after it.
  LinuxDeviceFiles files{tree.root()};
  LinuxDeviceState deviceState{io.get_executor(), runner, files, [] { return rt::Clock::monoMs(); }};
  std::optional<std::int64_t> clientPid = 20;
  std::vector<std::string> log;
};

TEST_F(LinuxCpuSourceTest, CumulativeSecondsAddHelperClientAndDirectChildren) {
  auto source = makeSource();
  // (50 + 150 + 10 + 40) ticks at 100 per second.
  EXPECT_DOUBLE_EQ(*source.cumulativeCpuSecondsNow(), 2.5);
  EXPECT_FALSE(logged("list /proc")) << "the children file saves the scan";

  // Counting process 21 twice would give 2.6.
  tree.write("/proc/20/task/20/children", "21 21 22");
  EXPECT_DOUBLE_EQ(*source.cumulativeCpuSecondsNow(), 2.5) << "a child counts once";

  // The children file still names 22, so this is the case of a child that ended between the two
  // reads: 2.5 - 0.4 = 2.1.
  tree.remove("/proc/22");
  EXPECT_DOUBLE_EQ(*source.cumulativeCpuSecondsNow(), 2.1) << "a vanished child counts 0";

  clientPid = std::nullopt;
  EXPECT_DOUBLE_EQ(*source.cumulativeCpuSecondsNow(), 0.5);
  clientPid = 99;
  EXPECT_DOUBLE_EQ(*source.cumulativeCpuSecondsNow(), 0.5)
      << "a client without files leaves the helper's time";

  // The helper's own time is the one part that cannot be left out: without it there is no sum at
  // all.
  tree.write("/proc/self/stat", "garbage");
  EXPECT_EQ(source.cumulativeCpuSecondsNow(), std::nullopt);
}

TEST_F(LinuxCpuSourceTest, ChildrenFileIsReadBeforeAnyScanOfProc) {
  // One bad entry voids the file, so the source has to find the children by scanning for processes
  // whose parent is 20.
  tree.write("/proc/20/task/20/children", "21 oops");
  // These entries must not disturb the scan: a process with another parent, one with an unreadable
  // record, and directories whose names are not numbers. The result stays complete because none of
  // them is known to belong to the client.
  tree.write("/proc/30/stat", statLine(30, "other", 1, 500, 500));
  tree.write("/proc/31/stat", "unreadable");
  tree.mkdir("/proc/self");
  tree.mkdir("/proc/sys");
  auto source = makeSource();

  auto times = source.scopeTimesNow();
  ASSERT_TRUE(times);
  std::map<std::int64_t, double> expected{{20, 1.5}, {21, 0.1}, {22, 0.4}};
  EXPECT_EQ(times->perProcessSeconds, expected) << "the scan finds the same children";
  EXPECT_TRUE(times->complete);

  // The log keeps the order of calls, so comparing the two positions proves that the cheap file
  // was tried before the scan.
  auto children = std::find(log.begin(), log.end(), "read /proc/20/task/20/children");
  auto scan = std::find(log.begin(), log.end(), "list /proc");
  ASSERT_NE(children, log.end());
  ASSERT_NE(scan, log.end()) << "a malformed children file falls back to the scan";
  EXPECT_LT(children, scan);

  tree.remove("/proc/20/task");
  log.clear();
  EXPECT_EQ(makeSource().scopeTimesNow()->perProcessSeconds, expected) << "a missing children file too";
  EXPECT_TRUE(logged("list /proc"));
}

TEST_F(LinuxCpuSourceTest, ScopeTimesMarkWhatCouldNotBeRead) {
  auto source = makeSource();
  auto full = source.scopeTimesNow();
  ASSERT_TRUE(full);
  EXPECT_DOUBLE_EQ(full->helperSeconds, 0.5);
  EXPECT_EQ(full->perProcessSeconds.size(), 3u);
  EXPECT_DOUBLE_EQ(full->perProcessSeconds.at(22), 0.4);
  EXPECT_TRUE(full->complete);
  EXPECT_EQ(full->system, (SystemCpuTimes{500, 2000, 2}));

  // The children file still lists 22, so the source knows that a process is missing from the
  // sample and marks it incomplete instead of reporting a lower time as the full one.
  tree.remove("/proc/22/stat");
  auto partial = source.scopeTimesNow();
  EXPECT_FALSE(partial->complete);
  EXPECT_EQ(partial->perProcessSeconds.count(22), 0u);
  EXPECT_EQ(partial->perProcessSeconds.size(), 2u);

  // No client is also an incomplete sample, but the helper's own time is still given.
  clientPid = std::nullopt;
  auto none = source.scopeTimesNow();
  EXPECT_FALSE(none->complete);
  EXPECT_TRUE(none->perProcessSeconds.empty());
  EXPECT_DOUBLE_EQ(none->helperSeconds, 0.5);

  // Losing the system totals blanks only that field, whereas losing the helper's record below
  // voids the whole sample.
  tree.remove("/proc/stat");
  EXPECT_EQ(source.scopeTimesNow()->system, std::nullopt);
  tree.remove("/proc/self/stat");
  EXPECT_EQ(source.scopeTimesNow(), std::nullopt);
}

TEST_F(LinuxCpuSourceTest, CapacityBoundIsTheLeastLimitFound) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> bound;
  };
  // An affinity of 0-3 allows four processors, so a row with this text that expects less than 4
  // shows a quota winning, and the row with a quota of -1 falls back to 4.0.
  const std::string status = "Name:\thelper\nCpus_allowed_list:\t0-3\n";
  // Quotas are divided by their period: 150000 / 100000 = 1.5, and in version 1 50000 / 100000 =
  // 0.5. A limit on a parent group binds its children, which is why a service without a limit of
  // its own still gets the 2.0 of its slice.
  const Case cases[] = {
      {"nothing readable", {}, std::nullopt},
      {"affinity only", {{"/proc/self/status", "Cpus_allowed_list:\t0-3,6\n"}}, 5.0},
      {"cpu.max below the affinity",
       {{"/proc/self/status", status},
        {"/proc/self/cgroup", "0::/system.slice/qb.service\n"},
        {"/sys/fs/cgroup/system.slice/qb.service/cpu.max", "150000 100000\n"}},
       1.5},
      {"a parent's limit counts",
       {{"/proc/self/status", status},
        {"/proc/self/cgroup", "0::/system.slice/qb.service\n"},
        {"/sys/fs/cgroup/system.slice/qb.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "200000 100000\n"}},
       2.0},
      {"without a unified path the root is read", {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3.0},
      {"version 1 quota",
       {{"/proc/self/status", status},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/qb\n"},
        {"/sys/fs/cgroup/cpu/qb/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu/qb/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"version 1 unlimited quota",
       {{"/proc/self/status", status},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/qb\n"},
        {"/sys/fs/cgroup/cpu/qb/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/qb/cpu.cfs_period_us", "100000\n"}},
       4.0},
      {"version 1 root",
       {{"/proc/self/cgroup", "4:cpu:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row keeps the limits of one case out of the next. The helper's stat
    // record is written every time because without it there is no sample to take the bound from.
    TempTree t;
    t.write("/proc/self/stat", statLine(10, "helper", 1, 1, 1));
    for (const auto& [path, text] : c.files) t.write(path, text);
    LinuxCpuSource source([] { return std::nullopt; }, deviceState,
                          [&](const std::string& p) { return readFileText(t.root() + p); });
    EXPECT_EQ(source.scopeTimesNow()->capacityBound, c.bound);
  }
}

TEST_F(LinuxCpuSourceTest, CapacityBoundIsComputedOnce) {
  tree.write("/proc/self/status", "Cpus_allowed_list:\t0-1\n");
  auto source = makeSource();
  EXPECT_EQ(source.scopeTimesNow()->capacityBound, 2.0);
  // The affinity shrinks to one processor, yet the bound stays at 2.0 and neither source file is
  // opened again.
  tree.write("/proc/self/status", "Cpus_allowed_list:\t0\n");
  log.clear();
  EXPECT_EQ(source.scopeTimesNow()->capacityBound, 2.0);
  EXPECT_FALSE(logged("read /proc/self/status"));
  EXPECT_FALSE(logged("read /proc/self/cgroup"));
}

TEST_F(LinuxCpuSourceTest, DeviceStateArrivesOnceItsBackgroundReadsEnd) {
  rt::ManualClock::Scope manual;
  // This state is made after the manual clock took over, unlike the fixture's own, which was built
  // before the test body began.
  LinuxDeviceState state{io.get_executor(), runner, files, [] { return rt::Clock::monoMs(); }};
  // This file is the fallback that answers once both bus candidates have failed; its content here
  // reads as power saving.
  tree.write("/run/tlp/last_pwr", "2 0\n");
  tree.write("/sys/class/thermal/thermal_zone0/temp", "95000\n");
  tree.write("/sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n");
  tree.write("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
  LinuxCpuSource source([] { return std::nullopt; }, state,
                        [this](const std::string& p) { return readFileText(tree.root() + p); });

  runner.delay = 1s;  // a slow bus
  // Taking a sample starts the background reads. The limit of 1 ms is far below the 1 s a bus call
  // takes, so a sample that waited for the bus could not finish in time.
  auto first = qb::testing::runFor(io, source.scopeTimes(), 1ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->powerSave, std::nullopt) << "the sample never waits for the device state";
  qb::testing::advance(io, 1s);  // the first bus candidate fails
  qb::testing::advance(io, 1s);  // and so does the second

  // Only about 2 s have passed, less than either refresh period, so this sample uses the finished
  // reads and starts no new bus call.
  auto second = qb::testing::runFor(io, source.scopeTimes(), 1s);
  EXPECT_EQ(second->powerSave, true);
  EXPECT_EQ(second->thermalPressure, ThermalPressure::critical);
  EXPECT_EQ(runner.runs.size(), 2u) << "both bus candidates were asked once";
}

}  // namespace
}  // namespace qb::helper
