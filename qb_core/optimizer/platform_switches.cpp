/*
 * Answers, per platform, which Automatic features are allowed, and turns a comma-separated list
 * into a set of platforms. That set feeds the candidate check, where it can add platforms to the
 * built-in ones but not remove any. An unknown platform, passed as an empty optional, gets false
 * from every switch.
 */
#include "qb_core/optimizer/platform_switches.hpp"

#include <algorithm>

namespace qb {
namespace {

constexpr int kDataPathVersion = 2;

// Text of nothing but white space gives an empty view, returned early because the length sum below
// needs a character to be found.
std::string_view trimmedPiece(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto from = s.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(kSpace) - from + 1);
}

}  // namespace

std::string_view name(AutoUdpAccelPlatform platform) noexcept {
  return kAutoUdpAccelPlatformNames[static_cast<int>(platform)];
}

// Starting with UDP and being open to a challenge are separate: plain windows starts on here, yet
// needs an override in the function below.
bool autoUdpStartsOnFor(std::optional<AutoUdpAccelPlatform> platform) noexcept {
  return platform && *platform != AutoUdpAccelPlatform::windowsStore;
}

bool autoUdpAccelCandidateEnabled(std::optional<AutoUdpAccelPlatform> platform,
                                  const AutoUdpAccelPlatforms& overrides) noexcept {
  if (!platform) return false;
  switch (*platform) {
    case AutoUdpAccelPlatform::ios:
    case AutoUdpAccelPlatform::macos:
    case AutoUdpAccelPlatform::android:
    case AutoUdpAccelPlatform::linux:
      return true;
    // Reached by windows and windowsStore, and by a platform added later, which therefore stays
    // off until it is listed.
    default:
      return overrides.contains(*platform);
  }
}

// For example, "linux, foo ,windows" gives linux and windows. Names must match in case, and
// repeats collapse in the set.
AutoUdpAccelPlatforms parseAutoUdpAccelPlatforms(std::string_view text) {
  AutoUdpAccelPlatforms out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trimmedPiece(text.substr(0, comma));
    // The position of the match becomes the enum value, so the name table must follow the enum's
    // order.
    const auto* found =
        std::find(std::begin(kAutoUdpAccelPlatformNames), std::end(kAutoUdpAccelPlatformNames), piece);
    if (found != std::end(kAutoUdpAccelPlatformNames))
      out.insert(static_cast<AutoUdpAccelPlatform>(found - std::begin(kAutoUdpAccelPlatformNames)));
    // The test comes after the lookup so that the last piece, which has no comma behind it, is
    // still read.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool cpuStepUpWithoutMachineLoadFor(std::optional<AutoUdpAccelPlatform> platform) noexcept {
  return platform == AutoUdpAccelPlatform::android;
}

std::string autoEngineVersionFor(std::string_view engineId) {
  if (engineId == "android" || engineId == "apple" || engineId == "helper")
    return "dp-" + std::to_string(kDataPathVersion);
  return "policy-1";
}

}  // namespace qb
