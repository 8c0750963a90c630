/*
 * Maps a build variant to its fixed texts and gathers the app and device facts that go into a
 * support package. The variant lookups read one constant table through factsRow, so a new variant
 * needs both an enum value and a row at the same position. supportAppInfoOf and
 * supportDeviceInfoOf put their results together from the smaller functions here, and nothing is
 * kept between calls.
 */
#include "qb_core/support/support_facts.hpp"

#include <ctime>

#include "qb_core/config/program_version.hpp"

namespace qb {
namespace {

struct VariantRow {
  std::string_view name;
  std::string_view os;
  std::string_view wire;
  bool desktop;
};

// Indexed by the enum's value, so the rows must stay in the order of SupportVariant: windowsStore
// has value 5 and reads the sixth row.
constexpr VariantRow kVariantRows[] = {
    {"ios", "ios", "appex", false},
    {"macosStore", "macos", "appex", true},
    {"macosDirect", "macos", "sysex", true},
    {"android", "android", "website", false},
    {"windowsSite", "windows", "website", true},
    {"windowsStore", "windows", "store", true},
    {"linux", "linux", "website", true},
};

// The index is not checked, so the argument has to be one of the declared values.
const VariantRow& factsRow(SupportVariant v) { return kVariantRows[static_cast<std::size_t>(v)]; }

}  // namespace

std::string_view supportVariantOs(SupportVariant variant) noexcept { return factsRow(variant).os; }
std::string_view supportVariantWire(SupportVariant variant) noexcept { return factsRow(variant).wire; }
bool supportVariantIsDesktop(SupportVariant variant) noexcept { return factsRow(variant).desktop; }

std::string supportVariantText(SupportVariant variant) {
  return "SupportVariant." + std::string(factsRow(variant).name);
}

std::optional<SupportVariant> supportVariantFor(std::string_view platform, std::optional<bool> storeBuild) {
  bool store = storeBuild.value_or(false);
  if (platform == "android") return SupportVariant::android;
  if (platform == "ios") return SupportVariant::ios;
  if (platform == "linux") return SupportVariant::linux;
  // The store flag matters only for macos and windows; the platforms above have one variant each.
  if (platform == "macos") return store ? SupportVariant::macosStore : SupportVariant::macosDirect;
  if (platform == "windows") return store ? SupportVariant::windowsStore : SupportVariant::windowsSite;
  return std::nullopt;
}

std::string supportFormOf(std::string_view form, SupportVariant variant, bool television) {
  if (form == "phone" || form == "tablet" || form == "tv" || form == "desktop") return std::string(form);
  if (television) return "tv";
  return supportVariantIsDesktop(variant) ? "desktop" : "phone";
}

std::string supportDeviceIdOf(std::string_view id) {
  return isDeviceId(id) ? std::string(id) : std::string();
}

SupportAppInfo supportAppInfoOf(SupportVariant variant) {
  return {std::string(kProgramVersion), std::string(kProgramBuild), std::string(supportVariantOs(variant)),
          "website", std::string(supportVariantWire(variant))};
}

SupportDeviceInfo supportDeviceInfoOf(const DeviceInfo& device, SupportVariant variant, bool television,
                                      std::string locale, std::chrono::system_clock::time_point now) {
  return {supportFormOf(device.form, variant, television),
          device.model,
          device.osVersion,
          supportDeviceIdOf(device.deviceId),
          std::move(locale),
          supportUtcOffsetMinutes(now)};
}

std::int64_t supportUtcOffsetMinutes(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // A time that cannot be converted gives 0, the same result as a zone at UTC.
  if (!::localtime_r(&t, &local)) return 0;
  // tm_gmtoff counts seconds east of UTC, so -12600 gives -210.
  return static_cast<std::int64_t>(local.tm_gmtoff) / 60;  // truncates toward zero
}

}  // namespace qb
