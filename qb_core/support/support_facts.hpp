#pragma once

// Which build of the app made a diagnostics package, and the app and device
// facts every package of the desktop app carries. The Linux app is always
// `linux`; the other rows describe the other builds of the same service and
// are kept as data so that packages read the same everywhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/device/device_info.hpp"
#include "qb_core/support/support_package.hpp"

namespace qb {

// In declaration order.
enum class SupportVariant { ios, macosStore, macosDirect, android, windowsSite, windowsStore, linux };

// "ios", "macos", "android", "windows" or "linux".
std::string_view supportVariantOs(SupportVariant variant) noexcept;
// "appex", "sysex", "website" or "store".
std::string_view supportVariantWire(SupportVariant variant) noexcept;
bool supportVariantIsDesktop(SupportVariant variant) noexcept;
// "SupportVariant." and the value's name.
std::string supportVariantText(SupportVariant variant);

// The running app's variant from its platform name ("android", "ios",
// "linux", "macos", "windows") and whether it is a store build (none counts
// as false); none for any other platform.
std::optional<SupportVariant> supportVariantFor(std::string_view platform, std::optional<bool> storeBuild);
// The variant of this build.
inline constexpr SupportVariant kSupportVariant = SupportVariant::linux;

// The form itself when it is "phone", "tablet", "tv" or "desktop"; else
// "tv" on a television, "desktop" on a desktop variant, "phone" otherwise.
std::string supportFormOf(std::string_view form, SupportVariant variant, bool television);
// The id when it is 40 lower-case hex digits, else "".
std::string supportDeviceIdOf(std::string_view id);

// Version "6.2.2", build "102", the variant's os, dist "website", the
// variant's wire name.
SupportAppInfo supportAppInfoOf(SupportVariant variant);
// The device facts with the language of the user's send and the local
// zone's offset now.
SupportDeviceInfo supportDeviceInfoOf(const DeviceInfo& device, SupportVariant variant, bool television,
                                      std::string locale, std::chrono::system_clock::time_point now);
// The local zone's offset from UTC at `now`, in whole minutes truncated
// toward zero.
std::int64_t supportUtcOffsetMinutes(std::chrono::system_clock::time_point now);

}  // namespace qb
