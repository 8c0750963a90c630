#pragma once

// Which of the app's two looks a widget is drawn in, read from the colours
// the theme put in force: the app's palette is the theme's one output, so a
// kit widget follows a change of look without being handed the theme.

#include <QPalette>
#include <QString>
#include <cstdint>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

// Dark when the page background's relative lightness is below one half.
// Plain arithmetic; mid-transition the look turns where the blend crosses.
ColorScheme schemeOfBackground(std::uint32_t argb);

// The look of a palette (its window colour) and that look's colour roles.
ColorScheme schemeOf(const QPalette& palette);
const ThemeColors& kitColors(const QPalette& palette);

// "#AARRGGBB" for style sheets.
QString cssColor(std::uint32_t argb);

}  // namespace qb::app
