// The sign-up dial's shown percentage, its arc's ease over 600 ms and the
// painter's geometry; and which look a background colour belongs to.

#include "app/ui/kit/onb_dial_model.hpp"

#include <gtest/gtest.h>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {
namespace {

using std::chrono::milliseconds;

// Zero and less give no value at all rather than 0, so a caller can leave the dial out; 101 is cut
// to 100.
TEST(DialPercent, BelowOneIsNoDialAndAboveHundredIsHundred) {
  struct Case {
    int percentage;
    std::optional<int> shown;
  };
  const Case cases[] = {{-5, std::nullopt}, {0, std::nullopt}, {1, 1},     {42, 42},
                        {100, 100},         {101, 100},        {5000, 100}};
  for (const auto& c : cases) EXPECT_EQ(dialPercent(c.percentage), c.shown) << c.percentage;
}

TEST(DialArc, EasesOutFromTheOldValueToTheNewInSixHundredMilliseconds) {
  EXPECT_DOUBLE_EQ(dialArcValue(0.5, 1.0, milliseconds(0)), 0.5);
  EXPECT_DOUBLE_EQ(dialArcValue(0.5, 1.0, milliseconds(600)), 1.0);
  EXPECT_DOUBLE_EQ(dialArcValue(0.5, 1.0, milliseconds(5000)), 1.0);
  // Halfway in time it is most of the way there, as an ease-out is.
  EXPECT_NEAR(dialArcValue(0.5, 1.0, milliseconds(300)), 0.5 + 0.5 * (1 - 1.0 / 32), 1e-9);
  // Sampled every 20 ms, the arc may stand still but must not step back.
  double last = 0.0;
  for (int ms = 0; ms <= 600; ms += 20) {
    const double v = dialArcValue(0.0, 1.0, milliseconds(ms));
    EXPECT_GE(v, last) << ms;
    last = v;
  }
  // Shrinking works the same way down.
  EXPECT_DOUBLE_EQ(dialArcValue(1.0, 0.42, milliseconds(600)), 0.42);
}

// The sweep is the value times 360, so 0.25 gives 90 degrees; values outside 0 to 1 are held to
// the ends.
TEST(DialArc, AFullValueClosesTheRingAndNothingDrawsNoArc) {
  EXPECT_DOUBLE_EQ(dialSweepDegrees(1.0), 360.0);
  EXPECT_DOUBLE_EQ(dialSweepDegrees(1.7), 360.0);
  EXPECT_DOUBLE_EQ(dialSweepDegrees(0.25), 90.0);
  EXPECT_DOUBLE_EQ(dialSweepDegrees(0.0), 0.0);
  EXPECT_DOUBLE_EQ(dialSweepDegrees(-0.1), 0.0);
}

// At 88 by 176 the shorter side gives a unit of 1, and the centre lies at half the height, 88. At
// 64 the radius shrinks to 33 · 64/88 = 24. Ticks stand 7.5 degrees apart: 12 · 7.5 = 90.
TEST(DialGeometry, ScalesWithTheShorterSide) {
  const DialGeometry g = dialGeometry(88, 176);
  EXPECT_DOUBLE_EQ(g.unit, 1.0);
  EXPECT_DOUBLE_EQ(g.centreY, 88.0);
  EXPECT_DOUBLE_EQ(g.tickInner, 38.5);
  EXPECT_DOUBLE_EQ(g.tickOuter, 42.5);
  EXPECT_DOUBLE_EQ(g.trackRadius, 33.0);
  EXPECT_DOUBLE_EQ(g.trackStroke, 7.0);
  const DialGeometry small = dialGeometry(64, 64);
  EXPECT_DOUBLE_EQ(small.trackRadius, 33.0 * 64 / 88);
  EXPECT_DOUBLE_EQ(dialTickDegrees(12), 90.0);
  EXPECT_DOUBLE_EQ(dialTickDegrees(47), 352.5);
}

// During a change of look the background is a blend; the nearer look wins, light at 0.2 and dark
// at 0.8.
TEST(SchemeOfBackground, TellsTheTwoLooksAndTheirBlendApart) {
  EXPECT_EQ(schemeOfBackground(kLightColors.pageBackground), ColorScheme::light);
  EXPECT_EQ(schemeOfBackground(kDarkColors.pageBackground), ColorScheme::dark);
  EXPECT_EQ(schemeOfBackground(blendArgb(kLightColors.pageBackground, kDarkColors.pageBackground, 0.2)),
            ColorScheme::light);
  EXPECT_EQ(schemeOfBackground(blendArgb(kLightColors.pageBackground, kDarkColors.pageBackground, 0.8)),
            ColorScheme::dark);
}

}  // namespace
}  // namespace qb::app
