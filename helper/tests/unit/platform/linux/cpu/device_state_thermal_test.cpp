/*
 * Checks how temperatures, trip points, cooling devices and throttle counters become one thermal
 * pressure value. A table exercises the pure rule in linuxThermalPressure first; the fixture then
 * writes sysfs files into a temporary tree and reads them through LinuxThermal. That object
 * remembers its last scan and counter sum, so the order and number of reads within a test matter.
 */
#include "helper/platform/linux/cpu/device_state_thermal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
namespace asio = boost::asio;

constexpr auto kNone = std::nullopt;

TEST(LinuxThermalPressure, HighestZoneByItsTrips) {
  using P = ThermalPressure;
  // In the rows a zone is its temperature followed by its passive, hot and critical trips, in
  // thousandths of a degree. Reaching a trip is enough: 90000 against a hot trip of 90000 is
  // serious. The last row takes the worst zone, so 85000 over 80000 gives fair although the other
  // two zones are below their trips.
  struct Case {
    std::string name;
    bool throttled;
    std::vector<ThermalZoneReading> zones;
    std::optional<P> expected;
  };
  const Case cases[] = {
      {"nothing known", false, {}, kNone},
      {"zones without trips are ignored", false, {{99000, kNone, kNone, kNone}}, kNone},
      {"below every trip", false, {{40000, 80000, 90000, 100000}}, P::nominal},
      {"above passive, below critical", false, {{85000, 80000, kNone, 100000}}, P::fair},
      {"at hot", false, {{90000, 80000, 90000, 100000}}, P::serious},
      {"exactly critical", false, {{100000, 80000, 90000, 100000}}, P::critical},
      {"critical wins over a lower hot", false, {{100000, kNone, 90000, 100000}}, P::critical},
      {"throttled alone", true, {}, P::serious},
      {"throttled over a cool zone", true, {{30000, 80000, kNone, kNone}}, P::serious},
      {"a critical zone beats throttling", true, {{101000, kNone, kNone, 100000}}, P::critical},
      {"the hottest zone counts",
       false,
       {{30000, 80000, kNone, kNone}, {85000, 80000, kNone, kNone}, {1, kNone, kNone, 2}},
       P::fair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linuxThermalPressure(c.throttled, c.zones), c.expected);
  }
}

class LinuxThermalTest : public ::testing::Test {
 protected:
  // Uses the same LinuxThermal for all calls in a test, so the counter baseline and the count of
  // reads since the last scan carry over.
  std::optional<ThermalPressure> read() { return qb::testing::runFor(io, thermal.read(), 1s); }

  // Trips are numbered from 0 in the order given, and a type may occur more than once. Calling it
  // again with fewer trips leaves the old trip files in place.
  void zone(int n, const std::string& temp, const std::vector<std::pair<std::string, std::string>>& trips) {
    std::string dir = "/sys/class/thermal/thermal_zone" + std::to_string(n);
    tree.write(dir + "/temp", temp + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
      tree.write(dir + "/trip_point_" + std::to_string(i) + "_type", trips[i].first + "\n");
      tree.write(dir + "/trip_point_" + std::to_string(i) + "_temp", trips[i].second + "\n");
    }
  }
  void cooling(int n, const std::string& type, const std::string& state) {
    std::string dir = "/sys/class/thermal/cooling_device" + std::to_string(n);
    tree.write(dir + "/type", type + "\n");
    tree.write(dir + "/cur_state", state + "\n");
  }
  void counter(int cpu, const std::string& name, const std::string& value) {
    tree.write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle/" + name,
               value + "\n");
  }

  TempTree tree;
  asio::io_context io;
  LinuxDeviceFiles files{tree.root()};
  LinuxThermal thermal{files};
};

TEST_F(LinuxThermalTest, NoSensorsIsUnknownNotNominal) {
  EXPECT_EQ(read(), std::nullopt);
  tree.mkdir("/sys/class/thermal");
  zone(0, "50000", {{"active", "60000"}});
  // A new reader is needed: the fixture's one has already scanned the tree without zones and would
  // not notice the new zone before its next scan.
  LinuxThermal fresh(files);
  EXPECT_EQ(qb::testing::runFor(io, fresh.read(), 1s), std::nullopt) << "only active trips";
}

TEST_F(LinuxThermalTest, ZonesAgainstTheirLowestTrips) {
  // 85000 is over the passive trip of 80000 but under the one of 95000, so fair proves that the
  // lower one is used. The active trip at 50000 has no part in it.
  zone(0, "85000", {{"passive", "95000"}, {"passive", "80000"}, {"critical", "105000"}, {"active", "50000"}});
  // Without a readable temperature the zone drops out, even with a critical trip as low as 1000.
  zone(1, "garbage", {{"critical", "1000"}});
  // If the hot trips of 0 and -5 counted, 20000 would exceed them and the result would be serious.
  zone(2, "20000", {{"hot", "0"}, {"hot", "-5"}, {"bogus", "1"}});
  tree.write("/sys/class/thermal/thermal_zone3x/temp", "99999999");
  EXPECT_EQ(read(), ThermalPressure::fair) << "the lower passive trip counts; trips below 1 are skipped";
}

TEST_F(LinuxThermalTest, ProcessorCoolingDeviceGivesAtLeastSerious) {
  zone(0, "30000", {{"passive", "80000"}});
  cooling(0, "Fan", "3");
  cooling(1, "Processor", "0");
  cooling(2, "thermal-cpufreq-0", "0");
  EXPECT_EQ(read(), ThermalPressure::nominal) << "a fan is not the processor";
  // Only the state file changes, and the next read sees it: states are read anew although the
  // devices were found by an earlier scan.
  tree.write("/sys/class/thermal/cooling_device2/cur_state", "1\n");
  EXPECT_EQ(read(), ThermalPressure::serious);
  tree.write("/sys/class/thermal/cooling_device2/cur_state", "oops\n");
  EXPECT_EQ(read(), ThermalPressure::nominal) << "an unreadable state counts 0";
}

TEST_F(LinuxThermalTest, GrowingThrottleCountersMeanThrottling) {
  counter(0, "core_throttle_count", "5");
  counter(0, "package_throttle_count", "7");
  counter(1, "core_throttle_count", "0");
  tree.write("/sys/devices/system/cpu/cpufreq/thermal_throttle/core_throttle_count", "1000");
  EXPECT_EQ(read(), std::nullopt) << "the first read sets the baseline";
  EXPECT_EQ(read(), std::nullopt) << "an unchanged sum is no throttling";
  // The sum grows from 5 + 7 + 0 = 12 to 13, which this read reports. The read after it compares
  // 13 with 13 and is back to unknown, since no zone exists here.
  counter(1, "core_throttle_count", "1");
  EXPECT_EQ(read(), ThermalPressure::serious);
  EXPECT_EQ(read(), std::nullopt);
  counter(1, "core_throttle_count", "x");
  EXPECT_EQ(read(), std::nullopt) << "a sum that drops is no throttling";
}

TEST_F(LinuxThermalTest, RescansEverySixtiethReadAndAChangedCounterSetIsNoThrottling) {
  counter(0, "core_throttle_count", "5");
  zone(0, "30000", {{"passive", "80000"}});
  EXPECT_EQ(read(), ThermalPressure::nominal);
  // New hardware between scans is not seen until the next scan.
  zone(1, "85000", {{"passive", "80000"}});
  counter(1, "core_throttle_count", "50");
  // The read above was the first after the scan; these bring the count to kReadsPerScan, so the
  // next one scans again.
  for (int i = 1; i < LinuxThermal::kReadsPerScan; ++i) {
    ASSERT_EQ(read(), ThermalPressure::nominal) << "read " << i;
  }
  // The 61st read scans: zone 1 appears, and the sum of the larger counter set
  // (5 -> 55) is a new baseline, not throttling.
  EXPECT_EQ(read(), ThermalPressure::fair);
  // The zone is still on the list from the last scan, so its missing files must be tolerated until
  // the next one; zone 0 then decides.
  tree.remove("/sys/class/thermal/thermal_zone1");
  EXPECT_EQ(read(), ThermalPressure::nominal) << "a zone without temperature is skipped";
}

}  // namespace
}  // namespace qb::helper
