// The device power monitor on the app's Linux source: a power-supply folder
// of the test's own and the power-profiles daemon stand-in (in the
// power-saver profile, under its older bus name) on the private bus that
// bus_stand_in_test.sh starts, reached through the real busctl.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "app/connection/device_power_monitor.hpp"
#include "app/tests/connection/power_tree.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Without the bus address the tests are skipped and not failed, so an ordinary run of the suite
// stays green.
class PowerOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "runs under bus_stand_in_test.sh";
  }

  AutoPowerVerdict refresh(PowerRefresh options = {}) {
    return testing::runVerdict(io, monitor.refresh(options));
  }

  asio::io_context io;
  testing::PowerTree tree;
  // Declared last because its initializer uses the loop's executor and the folders of the tree,
  // and members are built in the order they are declared.
  DevicePowerMonitor monitor{
      io.get_executor(),
      linuxDevicePowerSource(std::make_shared<SystemCommandRunner>(), tree.supplies(), tree.filesRoot())};
};

TEST_F(PowerOnABus, HysteresisChargingAndKeptThermalBesideThePowerSaver) {
  struct Step {
    const char* capacity;
    const char* status;
    bool mains;
    PowerRefresh refresh;
    AutoPowerVerdict verdict;
  };
  using C = PowerConstraint;
  const auto saver = AutoPowerVerdict::of({C::powerSaver});
  const auto saverLow = AutoPowerVerdict::of({C::powerSaver, C::lowBattery});
  // One monitor goes through all the steps, so each verdict depends on those before it. Low
  // battery begins at 20, still holds at 24 and ends at 25, and does not apply at 10 while
  // charging. The thermal constraint stays when the next refresh is {true, nullopt} and goes with
  // {false, nullopt}. A capacity of 150 adds no constraint.
  const Step steps[] = {
      {"21", "Discharging", false, {}, saver},
      {"20", "Discharging", false, {}, saverLow},
      {"24", "Discharging", false, {}, saverLow},
      {"25", "Discharging", false, {}, saver},
      {"10", "Charging", true, {}, saver},
      {"10",
       "Charging",
       true,
       {false, ThermalPressure::serious},
       AutoPowerVerdict::of({C::powerSaver, C::thermal})},
      {"10", "Charging", true, {true, std::nullopt}, AutoPowerVerdict::of({C::powerSaver, C::thermal})},
      {"150", "Discharging", false, {false, std::nullopt}, saver},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.capacity) + " " + s.status);
    // The files are written before the refresh, which reads them.
    tree.battery(s.capacity, s.status, s.mains);
    EXPECT_EQ(refresh(s.refresh), s.verdict);
  }
  ASSERT_TRUE(monitor.state().reading);
  EXPECT_EQ(monitor.state().reading->profile, PowerProfile::powerSaver);
  EXPECT_EQ(monitor.state().reading->profileSource, "power-profiles-daemon:power-saver");
}

}  // namespace
}  // namespace qb::app
