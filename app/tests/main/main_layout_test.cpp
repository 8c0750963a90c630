/*
 * Pins the numbers that mainLayoutFor derives from a window's width, height and connected flag.
 * Two tests walk tables of sizes, and two probe single thresholds and margins with direct calls.
 * The sizes sit on both sides of each switch, so a limit moved by one pixel shows up. The tests
 * share no changing state, and a change to a layout constant means working out the affected rows
 * again.
 */
#include "app/ui/main/main_layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::app {
namespace {

// Rows fill this by position, inputs first and expected values after, so a new field must be added
// to every row in the same place.
struct LayoutCase {
  const char* name;
  double width;
  double height;
  bool connected;
  bool wide;
  bool compactHeight;
  double diameter;
  double contentWidth;
};

// The layout's corners and the diameter's clamps at both ends.
const LayoutCase kLayoutCases[] = {
    {"short window goes wide", 700, 470, false, true, true, 141, 298},
    {"one pixel higher goes narrow", 700, 480, false, false, true, 115.2, 400},
    {"840 wide is wide even when tall", 840, 1000, false, true, false, 228, 368},
    {"839 wide and tall is narrow", 839, 1000, false, false, false, 188, 400},
    {"599 wide and short stays narrow", 599, 470, false, false, true, 112.8, 400},
    {"narrow disconnected clamps to 188", 420, 900, false, false, false, 188, 380},
    {"narrow connected leaves room", 420, 900, true, false, false, 171, 380},
    {"wide and low is raised to 96", 900, 300, false, true, true, 96, 398},
    {"narrow and low is raised to 96", 360, 300, false, false, true, 96, 320},
    {"content stops at 1280", 2000, 900, false, true, false, 228, 588},
    {"a narrow column stops at 440", 800, 900, false, false, false, 188, 400},
    {"no size at all", 0, 0, false, false, true, 96, 0},
    {"negative sizes count as none", -50, -10, true, false, true, 96, 0},
};

TEST(MainLayout, WideOrNarrowDiameterAndWidth) {
  for (const auto& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    const MainLayout layout = mainLayoutFor(c.width, c.height, c.connected);
    EXPECT_EQ(layout.wide, c.wide);
    EXPECT_EQ(layout.compactHeight, c.compactHeight);
    // Wide rows fit 0.3 of the height held within 96 to 228: 470 gives 141, and 300 gives 90,
    // raised to 96. Narrow disconnected rows fit 0.24 with a top of 188: 480 gives 115.2. Such
    // products need not be exact in binary, hence the tolerance.
    EXPECT_NEAR(layout.diameter, c.diameter, 1e-9);
    EXPECT_NEAR(layout.contentWidth, c.contentWidth, 1e-9);
  }
}

// Only the height changes, by one pixel around 600, 620 and 800. The limit itself already counts
// as not compact.
TEST(MainLayout, CompactThresholdsAreStrict) {
  EXPECT_TRUE(mainLayoutFor(420, 599, false).compactHeight);
  EXPECT_FALSE(mainLayoutFor(420, 600, false).compactHeight);
  EXPECT_TRUE(mainLayoutFor(420, 619, false).compactPanel);
  EXPECT_FALSE(mainLayoutFor(420, 620, false).compactPanel);
  EXPECT_TRUE(mainLayoutFor(420, 799, false).compactBanner);
  EXPECT_FALSE(mainLayoutFor(420, 800, false).compactBanner);
}

// A wide column fits (width - 104) / 2, so 863 gives 379.5, just under the 380 where dense ends.
TEST(MainLayout, SpeedCardFollowsTheLayout) {
  struct Card {
    double width, height;
    bool dense, caption;
    double chart, maxHeight, gap, gapBeforeCard;
  };
  const Card cards[] = {
      {1000, 800, false, true, 96, 520, 12, 16},  // wide, a column of 448
      {864, 800, false, true, 96, 520, 12, 16},   // a column of 380 is not dense
      {863, 800, true, true, 96, 520, 12, 16},    // 379.5 is
      {420, 800, false, true, 48, 340, 12, 16},   // narrow, 380
      {419, 800, true, true, 48, 340, 12, 16},    // 379
      {1000, 500, false, false, 40, 520, 8, 12},  // compact height: least chart 40, no caption
      {420, 560, false, false, 40, 340, 8, 12},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const MainLayout layout = mainLayoutFor(c.width, c.height, true);
    EXPECT_EQ(layout.speedDense, c.dense);
    EXPECT_EQ(layout.speedCaption, c.caption);
    EXPECT_EQ(layout.chartHeight, c.chart);
    EXPECT_EQ(layout.speedMaxHeight, c.maxHeight);
    EXPECT_EQ(layout.gap, c.gap);
    EXPECT_EQ(layout.gapBeforeCard, c.gapBeforeCard);
  }
}

// Margins and content fill a narrow window exactly: at 600 the column is 400, and 100 + 400 + 100
// = 600.
TEST(MainLayout, SideMarginsCentreTheContent) {
  EXPECT_EQ(mainLayoutFor(1000, 800, false).sideMargin, 32);
  EXPECT_EQ(mainLayoutFor(1600, 800, false).sideMargin, 192);  // (1600 - 1280) / 2 + 32
  EXPECT_EQ(mainLayoutFor(420, 800, false).sideMargin, 20);
  EXPECT_EQ(mainLayoutFor(600, 800, false).sideMargin, 100);  // (600 - 440) / 2 + 20
}

}  // namespace
}  // namespace qb::app
