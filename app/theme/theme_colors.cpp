/*
 * Maps the portal's number to a look and mixes two looks role by role, each role channel by
 * channel, without keeping any state.
 */
#include "app/theme/theme_colors.hpp"

#include <algorithm>
#include <cmath>

namespace qb::app {

ColorScheme schemeFromPortal(std::optional<std::uint32_t> value) {
  return value && *value == 1 ? ColorScheme::dark : ColorScheme::light;
}

// The channels are doubles so that b - a may be negative: 0xF4 to 0x0D at 0.5 is 244 - 115.5 =
// 128.5, rounded to 129 (0x81). Clamping t keeps each result within 0 to 255, so none spills into
// the next channel.
std::uint32_t blendArgb(std::uint32_t from, std::uint32_t to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    double a = (from >> shift) & 0xFF;
    double b = (to >> shift) & 0xFF;
    auto c = static_cast<std::uint32_t>(std::lround(a + (b - a) * t));
    out |= c << shift;
  }
  return out;
}

ThemeColors blendColors(const ThemeColors& from, const ThemeColors& to, double t) {
  auto m = [&](std::uint32_t ThemeColors::*role) { return blendArgb(from.*role, to.*role, t); };
  // The values are matched by position, so this list must follow the order of the fields in
  // ThemeColors.
  return {m(&ThemeColors::pageBackground),
          m(&ThemeColors::primary),
          m(&ThemeColors::onPrimary),
          m(&ThemeColors::secondary),
          m(&ThemeColors::onSecondary),
          m(&ThemeColors::tertiary),
          m(&ThemeColors::error),
          m(&ThemeColors::onError),
          m(&ThemeColors::surface),
          m(&ThemeColors::onSurface),
          m(&ThemeColors::surfaceContainer),
          m(&ThemeColors::surfaceContainerHighest),
          m(&ThemeColors::onSurfaceVariant),
          m(&ThemeColors::outline)};
}

}  // namespace qb::app
