/*
 * Checks the theme's colour functions without a window: how the portal's number becomes a scheme,
 * the key colours of both looks, and the blending of single colours and whole sets.
 */
#include "app/theme/theme_colors.hpp"

#include <gtest/gtest.h>

namespace qb::app {
namespace {

TEST(SchemeFromPortal, OnlyOnePrefersDark) {
  EXPECT_EQ(schemeFromPortal(1u), ColorScheme::dark);
  for (auto value : {std::optional<std::uint32_t>(0u), std::optional<std::uint32_t>(2u),
                     std::optional<std::uint32_t>(7u), std::optional<std::uint32_t>()})
    EXPECT_EQ(schemeFromPortal(value), ColorScheme::light);
}

TEST(ThemeColors, TheTwoLooksKeyColours) {
  EXPECT_EQ(themeColors(ColorScheme::dark).pageBackground, 0xFF0D1420u);
  EXPECT_EQ(themeColors(ColorScheme::dark).primary, 0xFF88B73Eu);
  EXPECT_EQ(themeColors(ColorScheme::light).pageBackground, 0xFFF4F6F8u);
  EXPECT_EQ(themeColors(ColorScheme::light).outline, 0xFFE1E6EBu);
}

TEST(BlendColors, MovesEachChannelAndClampsTheFraction) {
  // Halfway between 0 and 255 is 127.5, which rounds up to 128 (0x80); alpha is 255 on both sides
  // and stays.
  EXPECT_EQ(blendArgb(0xFF000000, 0xFFFFFFFF, 0.5), 0xFF808080u);
  EXPECT_EQ(blendArgb(0x00102030, 0xFF203040, 0.0), 0x00102030u);
  EXPECT_EQ(blendArgb(0x00102030, 0xFF203040, 1.0), 0xFF203040u);
  // A fraction above 1 counts as 1.
  EXPECT_EQ(blendArgb(0x00102030, 0xFF203040, 7.0), 0xFF203040u);
  EXPECT_EQ(blendColors(kLightColors, kDarkColors, 1.0).surface, kDarkColors.surface);
  EXPECT_EQ(blendColors(kLightColors, kDarkColors, 0.0).onError, kLightColors.onError);
}

}  // namespace
}  // namespace qb::app
