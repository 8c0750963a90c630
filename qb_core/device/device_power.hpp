#pragma once

// The device's power reading for the Automatic mode: battery present and
// level, mains power and the power profile. On Linux the battery and mains
// facts come from the power-supply tree ("/sys/class/power_supply"), read on
// every call; the profile from a reader given by the caller, asked at most
// every 30 s.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class PowerProfile { performance, balanced, powerSaver, unknown };
inline constexpr std::string_view kPowerProfileNames[] = {"performance", "balanced", "powerSaver", "unknown"};
std::string_view name(PowerProfile profile) noexcept;

// What the reading's source can report.
struct DevicePowerCaps {
  bool battery = false;
  bool powerSource = false;
  bool powerMode = false;
  bool operator==(const DevicePowerCaps&) const = default;
};

struct DevicePowerV1 {
  std::optional<bool> hasBattery;     // none when the supplies could not be read
  std::optional<int> batteryPercent;  // 0..100
  std::optional<bool> onMains;        // true on mains or while charging
  std::optional<PowerProfile> profile;
  std::optional<std::string> profileSource;  // the profile as its source names it
  DevicePowerCaps caps;

  // "DevicePowerV1(battery 56, mains false, profile balanced (tlp:2))"
  std::string toString() const;
  bool operator==(const DevicePowerV1&) const = default;
};

struct DevicePowerProfileReading {
  PowerProfile profile = PowerProfile::unknown;
  std::string source;
  bool operator==(const DevicePowerProfileReading&) const = default;
};

// One entry of the power-supply folder: its trimmed attributes, those that
// could be read.
struct PowerSupplyAttributes {
  std::string name;
  std::map<std::string, std::string, std::less<>> values;

  const std::string* get(std::string_view attribute) const;
};

// The attributes read of each supply.
inline constexpr std::string_view kPowerSupplyAttributes[] = {
    "type", "scope", "present", "capacity", "status", "online", "energy_full", "charge_full"};

// The reading from what the supplies show; `listed`: whether the folder
// could be listed at all.
DevicePowerV1 linuxDevicePower(const std::vector<PowerSupplyAttributes>& supplies, bool listed,
                               const std::optional<DevicePowerProfileReading>& profile);

// The supplies under `root` in name order, or none when it cannot be listed.
// At most kMaxPowerSupplies entries are read.
inline constexpr std::size_t kMaxPowerSupplies = 64;
std::optional<std::vector<PowerSupplyAttributes>> readPowerSupplies(const std::filesystem::path& root);

class LinuxDevicePowerReader {
 public:
  using ProfileReader = std::function<boost::asio::awaitable<std::optional<DevicePowerProfileReading>>()>;
  using MonotonicMs = std::function<std::int64_t()>;

  static constexpr std::int64_t kProfileEveryMs = 30'000;
  static constexpr std::string_view kDefaultRoot = "/sys/class/power_supply";

  // `profile` may be empty: the reading then has no profile.
  LinuxDevicePowerReader(std::filesystem::path root, ProfileReader profile, MonotonicMs clock);

  boost::asio::awaitable<DevicePowerV1> read();

 private:
  std::filesystem::path _root;
  ProfileReader _profileReader;
  MonotonicMs _clock;
  std::optional<DevicePowerProfileReading> _profile;
  std::optional<std::int64_t> _profileAtMs;
};

class LinuxDevicePowerSource {
 public:
  // `reader` must outlive this object.
  explicit LinuxDevicePowerSource(LinuxDevicePowerReader& reader) : _reader(reader) {}
  // None when the reader fails.
  boost::asio::awaitable<std::optional<DevicePowerV1>> read();

 private:
  LinuxDevicePowerReader& _reader;
};

}  // namespace qb
