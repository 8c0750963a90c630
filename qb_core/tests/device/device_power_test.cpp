/*
 * Checks how battery level, mains state and power profile are worked out from a power-supply
 * folder. Most tests write a small tree of attribute files, read it back through the real folder
 * reader and compare the result. The later ones drive the asynchronous reader with a scripted
 * profile query and a clock held in a local variable, to see when it asks again and what a failed
 * query leaves behind.
 */
#include "qb_core/device/device_power.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SupplyAttributes = std::map<std::string, std::string>;

// A power-supply folder as the kernel lays it out: one folder per supply,
// one file per attribute, each value followed by a newline.
class PowerTree {
 public:
  PowerTree() : _dir("qb-power-supply") {}
  const std::string& root() const { return _dir.path(); }
  // Each stream is a temporary that closes at once, so the files are complete before a read.
  // Adding an attribute again overwrites its file.
  void add(const std::string& name, const SupplyAttributes& attributes) {
    fs::create_directories(fs::path(root()) / name);
    for (const auto& [k, v] : attributes) std::ofstream(fs::path(root()) / name / k) << v << "\n";
  }

 private:
  testing::TempDir _dir;
};

// Passes on whether the folder could be listed, since an empty list alone can't tell "no supplies"
// from "not readable". The value_or keeps a failed expectation from reading an empty optional.
DevicePowerV1 readTree(const PowerTree& tree) {
  auto supplies = readPowerSupplies(tree.root());
  EXPECT_TRUE(supplies);
  return linuxDevicePower(supplies.value_or(std::vector<PowerSupplyAttributes>{}), supplies.has_value(),
                          std::nullopt);
}

TEST(DevicePower, WeightedPercentage) {
  struct Case {
    const char* what;
    SupplyAttributes first, second;
    std::optional<int> percent;
  };
  // With weights 60 and 40 the result is (80*60 + 20*40) / 100 = 56. Unless both batteries have a
  // usable weight it is (80 + 20) / 2 = 50, and 50.5 becomes 51. One unusable capacity voids the
  // whole percentage instead of leaving the other battery's 20. In the last case the two weights
  // alone add up to 1.8e19, more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"energy weights",
       {{"type", "Battery"}, {"capacity", "80"}, {"energy_full", "60"}},
       {{"type", "Battery"}, {"capacity", "20"}, {"energy_full", "40"}},
       56},
      {"charge weights",
       {{"type", "Battery"}, {"capacity", "80"}, {"charge_full", "60"}},
       {{"type", "Battery"}, {"capacity", "20"}, {"charge_full", "40"}},
       56},
      {"one without a weight: the plain mean",
       {{"type", "Battery"}, {"capacity", "80"}, {"energy_full", "60"}},
       {{"type", "Battery"}, {"capacity", "20"}},
       50},
      {"a zero weight: the plain mean",
       {{"type", "Battery"}, {"capacity", "80"}, {"energy_full", "0"}},
       {{"type", "Battery"}, {"capacity", "20"}, {"energy_full", "40"}},
       50},
      {"halves round up",
       {{"type", "Battery"}, {"capacity", "50"}},
       {{"type", "Battery"}, {"capacity", "51"}},
       51},
      {"capacity 101",
       {{"type", "Battery"}, {"capacity", "101"}},
       {{"type", "Battery"}, {"capacity", "20"}},
       std::nullopt},
      {"capacity not a number",
       {{"type", "Battery"}, {"capacity", "8O"}},
       {{"type", "Battery"}, {"capacity", "20"}},
       std::nullopt},
      {"a peripheral's battery is ignored",
       {{"type", "Battery"}, {"capacity", "70"}},
       {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}},
       70},
      {"a removed battery is ignored",
       {{"type", "Battery"}, {"capacity", "70"}},
       {{"type", "Battery"}, {"present", "0"}, {"capacity", "5"}},
       70},
      {"huge weights do not overflow",
       {{"type", "Battery"}, {"capacity", "100"}, {"energy_full", "9000000000000000000"}},
       {{"type", "Battery"}, {"capacity", "0"}, {"energy_full", "9000000000000000000"}},
       50},
  };
  // A new tree for each case, so no attribute file is left over from the one before.
  for (const auto& c : cases) {
    PowerTree tree;
    tree.add("BAT0", c.first);
    tree.add("BAT1", c.second);
    const DevicePowerV1 r = readTree(tree);
    EXPECT_EQ(r.batteryPercent, c.percent) << c.what;
    // A battery is reported even where its percentage can't be worked out.
    EXPECT_EQ(r.hasBattery, true) << c.what;
  }
}

TEST(DevicePower, MainsRules) {
  struct Case {
    const char* what;
    SupplyAttributes external;
    const char* batteryStatus;
    std::optional<bool> mains;
  };
  // External supplies are asked first: one that is online means mains, and an offline "Mains"
  // means none, whatever the battery says. An offline USB supply decides nothing, so the battery's
  // status does: "Discharging" gives false, "Full" and "Not charging" give true, and "Unknown"
  // leaves the answer open.
  const Case cases[] = {
      {"USB-C online beats a discharging battery", {{"type", "USB_C"}, {"online", "1"}}, "Discharging", true},
      {"mains offline beats a charging battery", {{"type", "Mains"}, {"online", "0"}}, "Charging", false},
      {"an offline USB supply says nothing", {{"type", "USB"}, {"online", "0"}}, "Discharging", false},
      {"full", {{"type", "USB"}, {"online", "0"}}, "Full", true},
      {"not charging", {}, "Not charging", true},
      {"unknown status", {}, "Unknown", std::nullopt},
      {"a peripheral's charger is ignored",
       {{"type", "Mains"}, {"scope", "Device"}, {"online", "1"}},
       "Discharging",
       false},
  };
  for (const auto& c : cases) {
    PowerTree tree;
    // An empty map stands for no external supply, so not even its folder is made.
    if (!c.external.empty()) tree.add("AC", c.external);
    tree.add("BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", c.batteryStatus}});
    EXPECT_EQ(readTree(tree).onMains, c.mains) << c.what;
  }
}

TEST(DevicePower, EmptyAndMissingFolders) {
  PowerTree empty;
  DevicePowerV1 r = readTree(empty);
  EXPECT_EQ(r.hasBattery, false);
  EXPECT_FALSE(r.batteryPercent);
  // Tests that the optional is empty, not that it holds false: with no supplies the mains state is
  // unknown.
  EXPECT_FALSE(r.onMains);
  EXPECT_EQ(r.caps, (DevicePowerCaps{true, true, true}));
  EXPECT_EQ(r.toString(), "DevicePowerV1(battery none, mains ?, profile ?)");

  EXPECT_FALSE(readPowerSupplies(empty.root() + "/missing"));
  // A folder that couldn't be listed leaves the battery unknown ("?"), unlike the empty folder's
  // "none". The profile comes from elsewhere and is still reported.
  DevicePowerV1 unlisted =
      linuxDevicePower({}, false, DevicePowerProfileReading{PowerProfile::balanced, "tlp:0"});
  EXPECT_FALSE(unlisted.hasBattery);
  EXPECT_EQ(unlisted.toString(), "DevicePowerV1(battery ?, mains ?, profile balanced (tlp:0))");
}

TEST(DevicePower, ReaderAsksForTheProfileAtMostEveryThirtySeconds) {
  PowerTree tree;
  tree.add("BAT0", {{"type", "Battery"}, {"capacity", "64"}, {"status", "Discharging"}});
  // In milliseconds. The reader's callbacks hold references to this and to the counter, so both
  // are declared before it.
  std::int64_t now = 1000;
  int asked = 0;
  LinuxDevicePowerReader reader(
      tree.root(),
      [&]() -> boost::asio::awaitable<std::optional<DevicePowerProfileReading>> {
        ++asked;
        co_return DevicePowerProfileReading{PowerProfile::powerSaver, "power-profiles-daemon:power-saver"};
      },
      [&] { return now; });
  LinuxDevicePowerSource source(reader);
  boost::asio::io_context io;
  auto first = testing::runFor(io, source.read(), 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->toString(),
            "DevicePowerV1(battery 64, mains false, profile powerSaver "
            "(power-profiles-daemon:power-saver))");
  // At 11000 the first answer is ten seconds old and is used again.
  now += 10'000;
  testing::runFor(io, reader.read(), 5s);
  EXPECT_EQ(asked, 1);
  // At 31000 it is exactly thirty seconds old, which is already enough to ask again.
  now += 20'000;
  // The battery files are read on every call.
  std::ofstream(fs::path(tree.root()) / "BAT0" / "capacity") << "63\n";
  auto third = testing::runFor(io, reader.read(), 5s);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(third.batteryPercent, 63);
  EXPECT_EQ(third.profile, PowerProfile::powerSaver);
}

TEST(DevicePower, AFailedProfileReadLeavesNoProfile) {
  PowerTree tree;
  LinuxDevicePowerReader reader(
      tree.root(),
      []() -> boost::asio::awaitable<std::optional<DevicePowerProfileReading>> {
        // The co_return below makes this lambda a coroutine, so the exception appears when the
        // reader awaits it, not when it calls it.
        throw std::runtime_error("bus gone");
        co_return std::nullopt;
      },
      [] { return std::int64_t{0}; });
  boost::asio::io_context io;
  // runFor rethrows what escapes the coroutine, so getting past this line shows that the reader
  // absorbed the error.
  auto r = testing::runFor(io, reader.read(), 5s);
  EXPECT_FALSE(r.profile);
  EXPECT_EQ(r.hasBattery, false);
}

}  // namespace
}  // namespace qb
