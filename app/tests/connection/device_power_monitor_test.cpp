// The device power monitor on the manual clock: the low-battery hysteresis
// over a power-supply folder of the test's own, bad attributes, the thermal
// pressure kept between refreshes, the caller's log lines, and a source that
// hangs or fails. The power profile over a bus stand-in is
// device_power_bus_test's.

#include "app/connection/device_power_monitor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/connection/fake_busctl.hpp"
#include "app/tests/connection/power_tree.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qb::testing::runFor;
using qb::testing::settle;

// The monitor under test sits on the real Linux source, pointed at a folder tree the test writes,
// so each refresh goes through the parsing of the attribute texts as well as the monitor's own
// rules.
class PowerMonitorOnATree : public ::testing::Test {
 protected:
  AutoPowerVerdict refresh(PowerRefresh options = {}) {
    return testing::runVerdict(io, monitor.refresh(options));
  }

  // Declared first, so the manual clock is in force before the loop and the monitor are built and
  // is released after both are gone.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  testing::PowerTree tree;
  std::shared_ptr<testing::FakeBusctl> runner = std::make_shared<testing::FakeBusctl>();
  // Its initializer uses the loop, the runner and the tree's paths, so it has to stay below all
  // three.
  DevicePowerMonitor monitor{io.get_executor(),
                             linuxDevicePowerSource(runner, tree.supplies(), tree.filesRoot())};
};

TEST_F(PowerMonitorOnATree, LowBatteryAtTwentyClearsAtTwentyFive) {
  struct Step {
    const char* capacity;
    const char* status;
    bool mains;
    bool low;
  };
  // The rows are one sequence on one monitor, so their order matters: 24 is low after 20 but not
  // after 25. Charging at 10 is not low, and the same 10 is low again once discharging.
  const Step steps[] = {
      {"21", "Discharging", false, false}, {"20", "Discharging", false, true},
      {"24", "Discharging", false, true},  {"25", "Discharging", false, false},
      {"24", "Discharging", false, false}, {"10", "Charging", true, false},
      {"10", "Discharging", false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.capacity) + " " + s.status);
    tree.battery(s.capacity, s.status, s.mains);
    EXPECT_EQ(refresh().lowBattery(), s.low);
    ASSERT_TRUE(monitor.state().reading);
    EXPECT_EQ(monitor.state().reading->batteryPercent, std::stoi(s.capacity));
    EXPECT_EQ(monitor.state().verdict.lowBattery(), s.low);
  }
}

TEST_F(PowerMonitorOnATree, BadCapacitiesGiveNoLevelAndNoLowBattery) {
  // -5 and 101 lie just outside 0 to 100, the long number overflows 64 bits, and the last text is
  // not valid UTF-8.
  for (const char* capacity : {"abc", "-5", "101", "150", "", "5000000000000000000000", "\xff\xfe"}) {
    SCOPED_TRACE(capacity);
    tree.battery(capacity, "Discharging", false);
    EXPECT_FALSE(refresh().lowBattery());
    ASSERT_TRUE(monitor.state().reading);
    // A bad capacity costs only its own field; the reading itself is still there.
    EXPECT_EQ(monitor.state().reading->batteryPercent, std::nullopt);
  }
  // The level of 5 is valid and far below 20, so only the unreadable status and mains can keep the
  // verdict from being low.
  tree.set("BAT0", "status", "on fire");
  tree.set("BAT0", "capacity", "5");
  tree.set("AC", "online", "maybe");
  EXPECT_FALSE(refresh().lowBattery()) << "no charging state: not judged low";
}

TEST_F(PowerMonitorOnATree, NoSuppliesAtAll) {
  std::filesystem::remove_all(tree.supplies());
  EXPECT_FALSE(refresh().constrained());
  ASSERT_TRUE(monitor.state().reading);
  // Without the folder the battery is unknown, which is not the same as a reading of false.
  EXPECT_EQ(monitor.state().reading->hasBattery, std::nullopt);
}

TEST_F(PowerMonitorOnATree, KeepThermalKeepsTheControllersPressure) {
  // The first value says whether to keep the stored pressure, the second is the new one. {true,
  // nullopt} keeps serious, while {false, nullopt} at the end clears critical.
  EXPECT_TRUE(refresh({false, ThermalPressure::serious}).holds(PowerConstraint::thermal));
  EXPECT_TRUE(refresh({true, std::nullopt}).holds(PowerConstraint::thermal)) << "start-up or the card";
  EXPECT_EQ(monitor.thermal(), ThermalPressure::serious);
  EXPECT_FALSE(refresh({false, ThermalPressure::fair}).holds(PowerConstraint::thermal));
  EXPECT_TRUE(refresh({false, ThermalPressure::critical}).holds(PowerConstraint::thermal));
  EXPECT_FALSE(refresh({false, std::nullopt}).holds(PowerConstraint::thermal)) << "none clears it";
}

TEST_F(PowerMonitorOnATree, TheCheckLogsEachChangeOfTheCallersVerdict) {
  std::vector<std::string> lines;
  // Copies the text, since the view need not outlive the call.
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  testing::runVerdict(io, monitor.check(std::nullopt, log));
  EXPECT_TRUE(lines.empty()) << "free from the start: nothing ended";
  testing::runVerdict(io, monitor.check(ThermalPressure::serious, log));
  // Same caller, same verdict: no line. The next check has that verdict too but logs, because
  // "mtu" is followed separately from the default "auto".
  testing::runVerdict(io, monitor.check(ThermalPressure::serious, log));
  testing::runVerdict(io, monitor.check(ThermalPressure::serious, log, "mtu"));
  tree.battery("5", "Discharging", false);
  testing::runVerdict(io, monitor.check(ThermalPressure::serious, log));
  tree.battery("50", "Discharging", false);
  // Both constraints go in one check, which gives a single closing line. "mtu" gets none, as it
  // does not check again.
  testing::runVerdict(io, monitor.check(std::nullopt, log));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "auto: power saving (constrained (thermal))", "mtu: power saving (constrained (thermal))",
                "auto: power saving (constrained (lowBattery, thermal))", "auto: power saving ended"}));
}

// A source the test scripts: each read waits `delay` on the loop's clock,
// then answers the next reading (none: fails).
struct SlowSource {
  // The closure points at this object, which must therefore outlive the monitor holding it.
  DevicePowerSource source() {
    return [this]() -> asio::awaitable<std::optional<DevicePowerV1>> {
      ++reads;
      // Delay and answer are copied before the wait, so changing them affects later reads only;
      // `throws` is looked at after the wait.
      auto wait = delay;
      auto answer = next;
      if (wait > 0ms) co_await rt::sleepFor(wait);
      if (throws) throw std::runtime_error("sysfs gone");
      co_return answer;
    };
  }
  std::chrono::milliseconds delay{0};
  std::optional<DevicePowerV1> next;
  bool throws = false;
  int reads = 0;
};

DevicePowerV1 onBattery(int percent) {
  DevicePowerV1 r;
  r.hasBattery = true;
  r.batteryPercent = percent;
  r.onMains = false;
  return r;
}

class PowerMonitorOnASource : public ::testing::Test {
 protected:
  rt::ManualClock::Scope manual;
  asio::io_context io;
  SlowSource slow;
  DevicePowerMonitor monitor{io.get_executor(), slow.source()};
};

TEST_F(PowerMonitorOnASource, AHangingReadGivesThePreviousReadingAfter1500Ms) {
  slow.next = onBattery(15);
  EXPECT_TRUE(testing::runVerdict(io, monitor.refresh()).lowBattery());

  // 80 would not be low, so a low verdict below can come only from the kept 15.
  slow.next = onBattery(80);
  slow.delay = 2000ms;
  const auto started = rt::LoopClock::now();
  // The loop goes on meanwhile: a timer of 1 s fires while the read hangs.
  bool tick = false;
  rt::Timer timer(io.get_executor(), 1s);
  timer.async_wait([&](boost::system::error_code) { tick = true; });
  const auto verdict = testing::runVerdict(io, monitor.refresh({false, ThermalPressure::critical}));
  EXPECT_EQ(rt::LoopClock::now() - started, 1500ms);
  EXPECT_TRUE(tick);
  EXPECT_TRUE(verdict.lowBattery()) << "the previous reading stands in";
  EXPECT_TRUE(verdict.holds(PowerConstraint::thermal)) << "and its verdict is computed again";
  EXPECT_EQ(monitor.state().reading, onBattery(15));
  settle(io);
  // The read has 500 ms of its 2000 left when the refresh gives up, so 1 s more takes it past its
  // end.
  qb::testing::advance(io, 1s);  // the late read ends and changes nothing
  EXPECT_EQ(monitor.state().reading, onBattery(15));
}

TEST_F(PowerMonitorOnASource, AFailedReadKeepsThePreviousReading) {
  slow.next = onBattery(60);
  testing::runVerdict(io, monitor.refresh());
  slow.next = std::nullopt;
  EXPECT_FALSE(testing::runVerdict(io, monitor.refresh()).constrained());
  EXPECT_EQ(monitor.state().reading, onBattery(60));
  // The second way to fail: an exception from the source must not leave the refresh either.
  slow.throws = true;
  EXPECT_FALSE(testing::runVerdict(io, monitor.refresh()).constrained());
  EXPECT_EQ(monitor.state().reading, onBattery(60));
}

TEST_F(PowerMonitorOnASource, ADisposedMonitorChangesNothing) {
  slow.next = onBattery(10);
  slow.delay = 100ms;
  std::optional<AutoPowerVerdict> verdict;
  // Spawned rather than run to its end, so that the monitor can be disposed of in the middle of
  // the read.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { verdict = co_await monitor.refresh(); }, asio::detached);
  // Lets the refresh start and reach its 100 ms wait before the disposal.
  settle(io);
  monitor.dispose();
  qb::testing::advance(io, 200ms);
  // The pending refresh still has to finish. Its answer of 10 would be low, so a free verdict and
  // an untouched state show that it was dropped.
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->constrained());
  EXPECT_EQ(monitor.state(), DevicePowerState{});
}

}  // namespace
}  // namespace qb::app
