/*
 * Drives LinuxDeviceState over a temporary sysfs tree, a fake command runner and a hand-moved
 * clock to pin down when its cached values appear, are read again and expire. A call to
 * refreshIfDue starts the background reads, settle lets them finish on the io context, and only
 * then do the getters have an answer. Moving the clock with advance shows both the refresh periods
 * and the age limits.
 */
#include "helper/platform/linux/cpu/device_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;
using testing::answer;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::TempTree;
namespace asio = boost::asio;

class LinuxDeviceStateTest : public ::testing::Test {
 protected:
  LinuxDeviceStateTest() {
    // 85000 lies above the passive trip of 80000 and there is no hot or critical trip, so this
    // zone reads as fair.
    tree.write("/sys/class/thermal/thermal_zone0/temp", "85000\n");
    tree.write("/sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    tree.write("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "80000\n");
  }

  // Declared first so that it is in force before the state exists and outlives it: the state's
  // clock function reads rt::Clock.
  rt::ManualClock::Scope manual;
  TempTree tree;
  asio::io_context io;
  FakeCommandRunner runner{FakeReply::missing()};
  LinuxDeviceFiles files{tree.root()};
  LinuxDeviceState state{io.get_executor(), runner, files, [] { return rt::Clock::monoMs(); }};
};

TEST_F(LinuxDeviceStateTest, ValuesRefreshInTheBackgroundAndTurnUnknownWhenStale) {
  runner.otherwise([](const testing::FakeRun&) -> FakeReply {
    return CommandResult{0, "s \"power-saver\"", "", false, false};
  });
  EXPECT_EQ(state.powerSave(), std::nullopt);
  EXPECT_EQ(state.thermalPressure(), std::nullopt);
  state.refreshIfDue();
  settle(io);
  EXPECT_EQ(state.powerSave(), true);
  EXPECT_EQ(state.thermalPressure(), ThermalPressure::fair);
  EXPECT_EQ(runner.runs.size(), 1u);

  // Without further refreshes: thermal pressure is served for 2 x 5 s + 2 s,
  // power saving for 2 x 30 s + 5 s.
  qb::testing::advance(io, 12s);
  EXPECT_EQ(state.thermalPressure(), ThermalPressure::fair);
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(state.thermalPressure(), std::nullopt);
  // This lands exactly 65 s after the refresh, where the value is still served; one more
  // millisecond makes it unknown.
  qb::testing::advance(io, 65s - 12s - 1ms);
  EXPECT_EQ(state.powerSave(), true);
  qb::testing::advance(io, 1ms);
  EXPECT_EQ(state.powerSave(), std::nullopt);
}

TEST_F(LinuxDeviceStateTest, EachValueRefreshesAtMostOncePerItsPeriod) {
  runner.otherwise([](const testing::FakeRun&) -> FakeReply {
    return CommandResult{0, "s \"balanced\"", "", false, false};
  });
  state.refreshIfDue();
  settle(io);
  // The zone cools right after the first read, so the change to nominal shows the moment of the
  // next read.
  tree.write("/sys/class/thermal/thermal_zone0/temp", "30000\n");
  for (int second = 1; second <= 30; ++second) {
    qb::testing::advance(io, 1s);
    state.refreshIfDue();
    settle(io);
    if (second == 4) {
      EXPECT_EQ(state.thermalPressure(), ThermalPressure::fair) << "not due before 5 s";
    }
    if (second == 5) {
      EXPECT_EQ(state.thermalPressure(), ThermalPressure::nominal);
    }
  }
  EXPECT_EQ(runner.runs.size(), 2u) << "the bus is asked at 0 s and 30 s only";
  EXPECT_EQ(state.powerSave(), false);
}

}  // namespace
}  // namespace qb::helper
