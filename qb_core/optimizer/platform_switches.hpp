#pragma once

// What each platform allows the Automatic mode: whether the TCP primary lane
// starts with UDP acceleration, whether UDP acceleration may be challenged,
// whether the CPU step-up rule needs a machine-load reading, and the engine
// version texts. Other platforms' rows are kept as data; this build runs as
// `linux`.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qb {

enum class AutoUdpAccelPlatform { android, ios, macos, linux, windows, windowsStore };
inline constexpr std::string_view kAutoUdpAccelPlatformNames[] = {"android", "ios",     "macos",
                                                                  "linux",   "windows", "windowsStore"};
std::string_view name(AutoUdpAccelPlatform platform) noexcept;

// The build-time list of platforms on which UDP acceleration may be
// challenged beyond the built-in ones; empty in this build.
inline constexpr std::string_view kAutoUdpAccelPlatformsOverride = "";

using AutoUdpAccelPlatforms = std::set<AutoUdpAccelPlatform>;

bool autoUdpStartsOnFor(std::optional<AutoUdpAccelPlatform> platform) noexcept;
bool autoUdpAccelCandidateEnabled(std::optional<AutoUdpAccelPlatform> platform,
                                  const AutoUdpAccelPlatforms& overrides) noexcept;
// Split at commas, each piece trimmed and looked up by name; unknown pieces
// are ignored.
AutoUdpAccelPlatforms parseAutoUdpAccelPlatforms(std::string_view text = kAutoUdpAccelPlatformsOverride);
bool cpuStepUpWithoutMachineLoadFor(std::optional<AutoUdpAccelPlatform> platform) noexcept;
// "dp-2" for the engines with the second data path, else "policy-1".
std::string autoEngineVersionFor(std::string_view engineId);

}  // namespace qb
