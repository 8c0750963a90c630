#pragma once

// How the diagnostics cards colour their rows: each label is marked with
// its colour role, and the card styles every marked label from the app's
// look, again when the look changes. A style sheet of the label's own, not
// its palette: the theme's new app style sheet puts back the palette a
// label had when first styled.

#include <QLabel>
#include <cstdint>

#include "app/theme/theme_colors.hpp"
#include "app/ui/diagnostics/card_rows.hpp"

namespace qb::app {

// Labels with this property drawn as a compact chip in the error-container
// colours.
inline constexpr const char* kCardChipProperty = "diagChip";

// Marks the label's role and sets its size and weight.
void markCardText(QLabel* label, CardTone tone, bool small, bool strong);
// Colours every marked label under `root` from the app's look.
void paintCardTexts(QWidget* root);
// Paints `card` now and at each change of the app's look (and repaints
// what it draws itself).
void followCardLook(QWidget* card);

// The roles the theme has no colour of its own for.
std::uint32_t cardAccentColor(const ThemeColors& colors);
std::uint32_t cardErrorContainer(const ThemeColors& colors);
// The secondary-container colour at 40 % opacity (ARGB).
std::uint32_t cardSecondaryTint(const ThemeColors& colors);

}  // namespace qb::app
