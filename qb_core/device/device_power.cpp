/*
 * Reads the Linux power supply attributes and reduces them to one reading: battery percentage,
 * mains state and power profile. readPowerSupplies gathers the raw text, linuxDevicePower
 * interprets it without any file access, and LinuxDevicePowerReader joins the two with a profile
 * that it refreshes less often. Values that cannot be determined are left unset instead of being
 * guessed.
 */
#include "qb_core/device/device_power.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {
namespace {

// Attributes are a line or two; anything longer is not one.
constexpr std::size_t kMaxAttributeBytes = 4096;

// Supply types that count as external power, compared exactly and with case.
constexpr std::array<std::string_view, 9> kExternalTypes = {
    "Mains", "USB", "USB_C", "USB_PD", "USB_PD_DRP", "USB_DCP", "USB_CDP", "USB_ACA", "Wireless"};

// The whole text must be a number: "85%", an empty text or a value beyond 64 bits gives none.
std::optional<std::int64_t> integerOf(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// A missing attribute equals nothing, so a battery without a "present" file is not taken for an
// absent one.
bool attrIs(const std::string* text, std::string_view want) { return text && *text == want; }

std::optional<std::string> readAttribute(const std::filesystem::path& file) {
  // One byte more than the limit is asked for, to tell a file of exactly 4096 bytes from a longer
  // one, which is rejected.
  auto buf = readFilePrefix(file.string(), kMaxAttributeBytes + 1);
  if (!buf || buf->size() > kMaxAttributeBytes) return std::nullopt;
  return std::string(trimAscii(*buf));
}

// Averages the charge weighted by battery size: 80 % at weight 50 and 20 % at weight 10 give 4200
// / 60 = 70, where a plain mean would say 50.
std::optional<int> percentOf(const std::vector<const PowerSupplyAttributes*>& batteries) {
  if (batteries.empty()) return std::nullopt;
  // Wide sums: weights are the kernel's energy units and may be large.
  __int128 weighted = 0, weights = 0, plain = 0;
  // A single battery without a usable weight switches all of them to the plain mean, so that sum
  // is kept alongside.
  bool allWeighted = true;
  for (const auto* b : batteries) {
    auto capacity = integerOf(b->get("capacity"));
    // One unreadable or out-of-range battery makes the total unknown, since an average of the rest
    // would mislead.
    if (!capacity || *capacity < 0 || *capacity > 100) return std::nullopt;
    auto weight = integerOf(b->get("energy_full"));
    if (!weight) weight = integerOf(b->get("charge_full"));
    if (!weight || *weight < 1) allWeighted = false;
    plain += *capacity;
    // Also guards the dereference below, as a missing weight has just cleared the flag.
    if (allWeighted) {
      weighted += static_cast<__int128>(*capacity) * *weight;
      weights += *weight;
    }
  }
  __int128 num = allWeighted ? weighted : plain;
  // At least 1 either way: the list is not empty, and each weight that was summed is 1 or more.
  __int128 den = allWeighted ? weights : static_cast<__int128>(batteries.size());
  // Non-negative, so rounding half away from zero is rounding half up.
  return static_cast<int>((2 * num + den) / (2 * den));
}

}  // namespace

// The value indexes the name table directly, so the enum and the table must keep the same order.
std::string_view name(PowerProfile profile) noexcept { return kPowerProfileNames[static_cast<int>(profile)]; }

std::string DevicePowerV1::toString() const {
  // An unset `hasBattery` does not equal false, so only a known absence prints "none"; the unknown
  // case goes on to the percentage or "?".
  std::string battery = hasBattery == false ? "none" : batteryPercent ? std::to_string(*batteryPercent) : "?";
  std::string mains = onMains ? (*onMains ? "true" : "false") : "?";
  std::string s = "DevicePowerV1(battery " + battery + ", mains " + mains + ", profile " +
                  (profile ? std::string(name(*profile)) : std::string("?"));
  if (profileSource) s += " (" + *profileSource + ")";
  return s + ")";
}

// The pointer leads into `values` and is good only while that entry exists.
const std::string* PowerSupplyAttributes::get(std::string_view attribute) const {
  auto it = values.find(attribute);
  return it == values.end() ? nullptr : &it->second;
}

DevicePowerV1 linuxDevicePower(const std::vector<PowerSupplyAttributes>& supplies, bool listed,
                               const std::optional<DevicePowerProfileReading>& profile) {
  std::vector<const PowerSupplyAttributes*> batteries, external;
  for (const auto& s : supplies) {
    // The scope "Device" marks the supply of a peripheral, such as a wireless mouse, which says
    // nothing about this machine's own power.
    const bool device = attrIs(s.get("scope"), "Device");
    if (attrIs(s.get("type"), "Battery") && !device && !attrIs(s.get("present"), "0"))
      batteries.push_back(&s);
    const std::string* type = s.get("type");
    if (type && !device &&
        std::find(kExternalTypes.begin(), kExternalTypes.end(), *type) != kExternalTypes.end())
      external.push_back(&s);
  }
  DevicePowerV1 r;
  r.caps = DevicePowerCaps{true, true, true};
  r.batteryPercent = percentOf(batteries);
  auto anyOf = [](const std::vector<const PowerSupplyAttributes*>& list, auto pred) {
    return std::any_of(list.begin(), list.end(), [&](const PowerSupplyAttributes* s) { return pred(*s); });
  };
  // The tests run from the strongest evidence to the weakest, and the first match decides: a
  // supply that is online outweighs an offline adapter and any battery status. If none matches,
  // the mains state stays unknown.
  if (anyOf(external, [](const auto& s) { return attrIs(s.get("online"), "1"); }))
    r.onMains = true;
  else if (anyOf(external, [](const auto& s) {
             // Only an offline "Mains" adapter proves there is no external power; an offline USB
             // supply alone leaves the decision to the battery status.
             return attrIs(s.get("type"), "Mains") && attrIs(s.get("online"), "0");
           }))
    r.onMains = false;
  else if (anyOf(batteries, [](const auto& s) {
             // "Not charging" counts as mains because a battery running the machine reports
             // "Discharging".
             return attrIs(s.get("status"), "Charging") || attrIs(s.get("status"), "Full") ||
                    attrIs(s.get("status"), "Not charging");
           }))
    r.onMains = true;
  else if (anyOf(batteries, [](const auto& s) { return attrIs(s.get("status"), "Discharging"); }))
    r.onMains = false;
  // An empty list proves there is no battery only if the folder could be listed.
  if (listed) r.hasBattery = !batteries.empty();
  if (profile) {
    r.profile = profile->profile;
    r.profileSource = profile->source;
  }
  return r;
}

std::optional<std::vector<PowerSupplyAttributes>> readPowerSupplies(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // None means the folder could not be opened, which callers must keep apart from an empty list.
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing but keeps the names found so far.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting before the cut keeps the same supplies from one
  // read to the next.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxPowerSupplies) names.resize(kMaxPowerSupplies);
  std::vector<PowerSupplyAttributes> out;
  out.reserve(names.size());
  for (auto& n : names) {
    PowerSupplyAttributes s;
    for (std::string_view attr : kPowerSupplyAttributes)
      if (auto v = readAttribute(root / n / std::string(attr)))
        s.values.emplace(std::string(attr), std::move(*v));
    // The name is moved last because the paths above are built from it.
    s.name = std::move(n);
    out.push_back(std::move(s));
  }
  return out;
}

LinuxDevicePowerReader::LinuxDevicePowerReader(std::filesystem::path root, ProfileReader profile,
                                               MonotonicMs clock)
    : _root(std::move(root)), _profileReader(std::move(profile)), _clock(std::move(clock)) {}

boost::asio::awaitable<DevicePowerV1> LinuxDevicePowerReader::read() {
  auto supplies = readPowerSupplies(_root);
  const std::int64_t now = _clock();
  if (!_profileAtMs || now - *_profileAtMs >= kProfileEveryMs) {
    // Stamped before the await, so a failing profile read also waits out the interval, and a
    // second read() during the suspension does not start another.
    _profileAtMs = now;
    std::optional<DevicePowerProfileReading> reading;
    if (_profileReader) {
      try {
        reading = co_await _profileReader();
      } catch (const std::exception&) {
        // A failed profile read leaves the reading without a profile.
      }
    }
    // A failed read clears the previous profile instead of keeping a stale one.
    _profile = std::move(reading);
  }
  static const std::vector<PowerSupplyAttributes> kNone;
  // An unreadable folder is passed as an empty list with `listed` false, which leaves the
  // battery's presence unknown.
  co_return linuxDevicePower(supplies ? *supplies : kNone, supplies.has_value(), _profile);
}

// Turns a standard exception from the reader into an empty result, so callers see "no reading"
// instead of a throw.
boost::asio::awaitable<std::optional<DevicePowerV1>> LinuxDevicePowerSource::read() {
  try {
    co_return co_await _reader.read();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace qb
