#pragma once

// The app's two looks as colour roles (ARGB), and what the desktop's
// colour-scheme setting means for them. Plain C++.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qb::app {

enum class ColorScheme { light, dark };

struct ThemeColors {
  std::uint32_t pageBackground;
  std::uint32_t primary;
  std::uint32_t onPrimary;
  std::uint32_t secondary;
  std::uint32_t onSecondary;
  std::uint32_t tertiary;
  std::uint32_t error;
  std::uint32_t onError;
  std::uint32_t surface;
  std::uint32_t onSurface;
  std::uint32_t surfaceContainer;
  std::uint32_t surfaceContainerHighest;
  std::uint32_t onSurfaceVariant;
  std::uint32_t outline;
};

inline constexpr ThemeColors kLightColors{
    0xFFF4F6F8, 0xFF2E7D32, 0xFFFFFFFF, 0xFF4E7A1E, 0xFF000000, 0xFF3D7BEB, 0xFFB42318,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFF182028, 0xFFFFFFFF, 0xFFEDF0F3, 0xFF4B5560, 0xFFE1E6EB,
};
inline constexpr ThemeColors kDarkColors{
    0xFF0D1420, 0xFF88B73E, 0xFF0D1420, 0xFF88B73E, 0xFF000000, 0xFF3D7BEB, 0xFFFF6B5E,
    0xFF000000, 0xFF151E2D, 0xFFF3F6FA, 0xFF151E2D, 0xFF1C2738, 0xFFA9B6C8, 0xFF26324A,
};

constexpr const ThemeColors& themeColors(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? kDarkColors : kLightColors;
}

inline constexpr std::chrono::milliseconds kThemeTransition{200};
inline constexpr int kCornerRadius = 14;
inline constexpr int kFocusOutlineWidth = 3;

// The portal's "color-scheme": 1 prefers dark; 0 (no preference), 2
// (prefers light), any other value and no answer give the light look.
ColorScheme schemeFromPortal(std::optional<std::uint32_t> value);

// Each channel of `from` moved the fraction `t` (0 to 1, clamped) towards
// `to`.
std::uint32_t blendArgb(std::uint32_t from, std::uint32_t to, double t);
ThemeColors blendColors(const ThemeColors& from, const ThemeColors& to, double t);

}  // namespace qb::app
