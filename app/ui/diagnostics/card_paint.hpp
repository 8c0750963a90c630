#pragma once

// How the diagnostics cards colour their rows: each label is marked with
// its colour role, and the card paints every marked label from the look in
// force whenever its palette changes.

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
// Colours every marked label under `root` from its palette's look.
void paintCardTexts(QWidget* root);

// The roles the theme has no colour of its own for.
std::uint32_t cardAccentColor(const ThemeColors& colors);
std::uint32_t cardErrorContainer(const ThemeColors& colors);
// The secondary-container colour at 40 % opacity (ARGB).
std::uint32_t cardSecondaryTint(const ThemeColors& colors);

}  // namespace qb::app
