// The geometry rules on the screens a desktop really has: the main window
// grown, shrunk and centred (halves rounded away from zero), the display
// under the tray icon among several, and the popover beside an icon on each
// kind of panel or in the work area's corner without one. Work areas that
// are empty, negative or smaller than the popover fall back to the same
// rules and never give a window that starts outside the area's margin.

#include "app/desktop/window_geometry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include "app/desktop/screen_geometry.hpp"

namespace qb::app {
namespace {

constexpr Rect kFullHd{0, 0, 1920, 1080};
// A bottom panel 40 high.
constexpr Rect kAboveBottomPanel{0, 0, 1920, 1040};

}  // namespace

// How a failing case shows its rectangles and points.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << "," << p.y << ")"; }

namespace {

TEST(WindowGeometry, FitsWorkAreaComparesSizesOnly) {
  EXPECT_TRUE(fitsWorkArea({500, 500, 2420, 1540}, kAboveBottomPanel));
  EXPECT_FALSE(fitsWorkArea({0, 0, 1921, 100}, kAboveBottomPanel));
  EXPECT_FALSE(fitsWorkArea({0, 0, 100, 1041}, kAboveBottomPanel));
  EXPECT_FALSE(fitsWorkArea({0, 0, 1, 1}, {0, 0, 0, 0}));
  EXPECT_TRUE(fitsWorkArea({0, 0, 0, 0}, {0, 0, 0, 0}));
}

TEST(WindowGeometry, InitialWindowBounds) {
  struct Case {
    Size size;
    Rect area;
    Rect bounds;
  };
  const Case cases[] = {
      // Grown to the minimum and centred.
      {{300, 400}, kAboveBottomPanel, {780, 240, 1140, 800}},
      // Shrunk to the work area.
      {{2000, 1200}, kAboveBottomPanel, {0, 0, 1920, 1040}},
      {{800, 600}, kAboveBottomPanel, {560, 220, 1360, 820}},
      // Too wide only: the height stays.
      {{2500, 700}, {0, 32, 1920, 1080}, {0, 206, 1920, 906}},
      // A second display left of the primary one, an odd width: halves go
      // away from zero on both sides of it.
      {{360, 560}, {1, 0, 1922, 1040}, {782, 240, 1142, 800}},
      {{360, 560}, {-1921, 0, 0, 1040}, {-1141, 240, -781, 800}},
      // A work area smaller than the minimum: the window fills it.
      {{300, 300}, {10, 20, 310, 420}, {10, 20, 310, 420}},
      // Empty or negative areas: the minimum size at the area's corner.
      {{300, 400}, {0, 0, 0, 0}, {0, 0, 360, 560}},
      {{800, 600}, {100, 50, 40, 10}, {100, 50, 900, 650}},
      {{-5, -5}, {0, 0, 1920, -1}, {780, 0, 1140, 560}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.width << "x" << c.size.height << " in " << c.area);
    EXPECT_EQ(initialWindowBounds(c.size, c.area), c.bounds);
  }
}

TEST(WindowGeometry, InitialWindowBoundsStayInsideIntAtTheEdges) {
  const Rect huge{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  const Rect bounds = initialWindowBounds({INT_MAX, INT_MAX}, huge);
  EXPECT_LE(bounds.left, bounds.right);
  EXPECT_LE(bounds.top, bounds.bottom);
  EXPECT_EQ(initialWindowBounds({360, 560}, {INT_MAX - 10, 0, INT_MAX, 1040}).right, INT_MAX);
}

Display display(std::string id, Size size, std::optional<Point> at = std::nullopt,
                std::optional<Size> visible = std::nullopt) {
  return Display{std::move(id), size, at, visible};
}

TEST(WindowGeometry, VisibleRectFallsBackToTheFullSize) {
  EXPECT_EQ(visibleRect(display("a", {1920, 1080})), kFullHd);
  EXPECT_EQ(visibleRect(display("a", {1920, 1080}, Point{0, 32})), (Rect{0, 32, 1920, 1112}));
  EXPECT_EQ(visibleRect(display("a", {1920, 1080}, std::nullopt, Size{1920, 1040})), kAboveBottomPanel);
  // A visible size with an empty or negative side is no visible size.
  EXPECT_EQ(visibleRect(display("a", {1920, 1080}, Point{0, 0}, Size{0, 1040})), kFullHd);
  EXPECT_EQ(visibleRect(display("a", {1920, 1080}, Point{0, 0}, Size{1920, -3})), kFullHd);
}

TEST(WindowGeometry, DisplayUnderTheIcon) {
  const Display primary = display("DP-1", {1920, 1080}, Point{0, 0}, Size{1920, 1040});
  const Display right = display("HDMI-1", {1280, 1024}, Point{1920, 24}, Size{1280, 1000});
  // The primary display listed as a copy: the same identity counts.
  const std::vector<Display> displays{primary, right};
  const Rect rightArea{1920, 24, 3200, 1024};
  struct Case {
    std::optional<Rect> icon;
    Rect workArea;
    Rect screenFrame;
  };
  const Case cases[] = {
      {std::nullopt, kAboveBottomPanel, kFullHd},
      {Rect{100, 1044, 124, 1068}, kAboveBottomPanel, kFullHd},
      {Rect{2500, 0, 2524, 24}, rightArea, rightArea},
      // Centre on the second display's left edge: it holds it.
      {Rect{1910, 0, 1930, 20}, rightArea, rightArea},
      // Centre one pixel left of it: the primary one.
      {Rect{1909, 0, 1929, 20}, kAboveBottomPanel, kFullHd},
      // Centre on the right edge of the last display: none holds it.
      {Rect{3190, 0, 3210, 20}, kAboveBottomPanel, kFullHd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "icon " << (c.icon ? *c.icon : Rect{-1, -1, -1, -1}));
    EXPECT_EQ(chooseDisplay(displays, primary, c.icon, DisplayArea::workArea), c.workArea);
    EXPECT_EQ(chooseDisplay(displays, primary, c.icon, DisplayArea::screenFrame), c.screenFrame);
  }
}

TEST(WindowGeometry, DisplayChoiceEdgeCases) {
  const Display primary = display("DP-1", {1920, 1080});
  // Mirrored displays: the last that holds the icon wins.
  const Display mirror = display("DP-2", {1920, 1080}, Point{0, 0}, Size{1920, 1050});
  EXPECT_EQ(chooseDisplay({primary, mirror}, primary, Rect{10, 10, 20, 20}, DisplayArea::workArea),
            (Rect{0, 0, 1920, 1050}));
  EXPECT_EQ(chooseDisplay({primary, mirror}, primary, Rect{10, 10, 20, 20}, DisplayArea::screenFrame),
            (Rect{0, 0, 1920, 1050}));
  // The primary display away from the origin: its frame is still its size
  // at (0, 0).
  const Display offset = display("DP-1", {1920, 1080}, Point{1280, 0}, Size{1920, 1040});
  EXPECT_EQ(chooseDisplay({offset}, offset, Rect{1300, 1050, 1320, 1070}, DisplayArea::screenFrame), kFullHd);
  // No displays listed, or only empty ones: the primary display.
  EXPECT_EQ(chooseDisplay({}, primary, Rect{10, 10, 20, 20}, DisplayArea::workArea), kFullHd);
  const Display empty = display("X", {0, 0}, Point{0, 0}, Size{0, 0});
  EXPECT_EQ(chooseDisplay({empty}, primary, Rect{0, 0, 0, 0}, DisplayArea::workArea), kFullHd);
  EXPECT_EQ(chooseDisplay({}, empty, std::nullopt, DisplayArea::screenFrame), (Rect{0, 0, 0, 0}));
}

TEST(WindowGeometry, PopoverOrigin) {
  struct Case {
    const char* what;
    Rect frame;
    std::optional<Rect> icon;
    Rect area;
    Point origin;
  };
  const Case cases[] = {
      {"no icon, bottom panel", kFullHd, std::nullopt, kAboveBottomPanel, {1552, 472}},
      {"no icon, top panel", kFullHd, std::nullopt, {0, 32, 1920, 1080}, {1552, 40}},
      {"no icon, panels top and bottom", kFullHd, std::nullopt, {0, 32, 1920, 1040}, {1552, 472}},
      {"no icon, no panel", kFullHd, std::nullopt, kFullHd, {1552, 8}},
      // The icon centred at x = 1900 on the bottom panel: 1920 - 368 across,
      // the icon's top - 568 fitted down.
      {"bottom panel", kFullHd, Rect{1888, 1048, 1912, 1072}, kAboveBottomPanel, {1552, 472}},
      {"bottom panel, middle", kFullHd, Rect{948, 1048, 972, 1072}, kAboveBottomPanel, {780, 472}},
      {"top panel", kFullHd, Rect{948, 4, 972, 28}, {0, 32, 1920, 1080}, {780, 40}},
      {"top panel, left end", kFullHd, Rect{4, 4, 28, 28}, {0, 32, 1920, 1080}, {8, 40}},
      {"left panel", kFullHd, Rect{12, 488, 36, 512}, {48, 0, 1920, 1080}, {56, 220}},
      {"left panel, low", kFullHd, Rect{12, 1040, 36, 1064}, {48, 0, 1920, 1080}, {56, 512}},
      {"right panel", kFullHd, Rect{1884, 488, 1908, 512}, {0, 0, 1872, 1080}, {1504, 220}},
      {"right panel, high", kFullHd, Rect{1884, 0, 1908, 24}, {0, 0, 1872, 1080}, {1504, 8}},
      // Below the icon when it sits above the frame's middle.
      {"icon up in the area", kFullHd, Rect{500, 100, 524, 124}, kFullHd, {332, 132}},
      {"icon at the frame's middle", kFullHd, Rect{500, 530, 524, 550}, kFullHd, {332, 8}},
      // A centre on a half pixel: halves away from zero.
      {"half pixel", kFullHd, Rect{1000, 1050, 1001, 1070}, kAboveBottomPanel, {821, 472}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(popoverOrigin(c.frame, c.icon, c.area), c.origin);
  }
}

TEST(WindowGeometry, PopoverInAnAreaTooSmallForItTakesTheTopLeftMargin) {
  const std::vector<Rect> areas{
      {100, 100, 400, 600},                       // narrower and shorter than the popover
      {100, 100, 2000, 600},                      // too short only
      {0, 0, 0, 0},                               // empty
      {100, 100, 40, 30},                         // negative
      {INT_MIN, INT_MIN, INT_MIN, INT_MIN + 100}  // at the end of int
  };
  const std::vector<std::optional<Rect>> icons{std::nullopt, Rect{-50, 300, -30, 320},
                                               Rect{5000, 300, 5020, 320}, Rect{150, 110, 170, 130},
                                               Rect{150, 5000, 170, 5020}};
  for (const auto& area : areas) {
    for (const auto& icon : icons) {
      SCOPED_TRACE(::testing::Message()
                   << "area " << area << " icon " << (icon ? *icon : Rect{-1, -1, -1, -1}));
      const Point origin = popoverOrigin(kFullHd, icon, area);
      EXPECT_EQ(origin.y, static_cast<int>(static_cast<long long>(area.top) + kPopoverMargin));
      if (area.width() >= kPopoverWidth + 2 * kPopoverMargin) continue;
      EXPECT_EQ(origin.x, static_cast<int>(static_cast<long long>(area.left) + kPopoverMargin));
    }
  }
}

// A screen of `device` pixels with a 48-pixel panel at the top or the
// bottom, as the toolkit gives it at `scale` in logical pixels: the screen
// rounded, the work area cut a pixel short as fractional scales do.
struct ScaledScreen {
  Rect frame;
  Rect area;
  Rect panel;
};

ScaledScreen scaledScreen(Size device, double scale, bool topPanel) {
  const int w = static_cast<int>(std::lround(device.width / scale));
  const int h = static_cast<int>(std::lround(device.height / scale));
  const int panel = static_cast<int>(std::lround(48 / scale));
  const int areaH = static_cast<int>(std::floor((device.height - 48) / scale));
  ScaledScreen out;
  out.frame = {0, 0, w, h};
  out.area = topPanel ? Rect{0, panel, w, panel + areaH} : Rect{0, 0, w, areaH};
  out.panel = topPanel ? Rect{0, 0, w, panel} : Rect{0, h - panel, w, h};
  return out;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

TEST(WindowGeometry, WindowAndPopoverFitTheScreenAtEveryScale) {
  const Size screens[] = {{1920, 1080}, {2560, 1600}};
  const double scales[] = {0.5, 1, 1.5, 2, 4};
  const Size wanted[] = {{360, 560}, {480, 720}, {1200, 1400}};
  const FrameMargins frame = kFrameGuess;
  for (const Size device : screens) {
    for (const double scale : scales) {
      for (const bool topPanel : {true, false}) {
        const ScaledScreen screen = scaledScreen(device, scale, topPanel);
        SCOPED_TRACE(::testing::Message()
                     << device.width << "x" << device.height << " at " << scale
                     << (topPanel ? " top" : " bottom") << " panel, area " << screen.area);
        for (const Size size : wanted) {
          const WindowFit fit = fitMainWindow(size, screen.area, frame);
          const Rect framed{fit.bounds.left - frame.left, fit.bounds.top - frame.top,
                            fit.bounds.right + frame.right, fit.bounds.bottom + frame.bottom};
          EXPECT_TRUE(inside(framed, screen.area)) << "window with its frame " << framed;
          EXPECT_LE(fit.minimum.width, fit.bounds.width());
          EXPECT_LE(fit.minimum.height, fit.bounds.height());
          EXPECT_GE(fit.minimum.height, 1);
          // Where the area has room the window keeps its minimum size.
          if (screen.area.height() >= kWindowMinHeight + frame.top + frame.bottom) {
            EXPECT_EQ(fit.minimum.height, kWindowMinHeight);
          }
        }
        // The popover without icon bounds (a D-Bus tray): in the panel's
        // corner, inside the work area.
        const Size pop = popoverSizeFor(screen.area);
        const Rect corner = Rect::of(popoverOrigin(screen.frame, std::nullopt, screen.area, pop), pop);
        EXPECT_TRUE(inside(corner, screen.area)) << "popover " << corner;
        EXPECT_EQ(corner.right, screen.area.right - kPopoverMargin);
        if (topPanel)
          EXPECT_EQ(corner.top, screen.area.top + kPopoverMargin) << "popover " << corner;
        else
          EXPECT_EQ(corner.bottom, screen.area.bottom - kPopoverMargin) << "popover " << corner;
        // Beside an icon near the panel's right end (smaller than the
        // panel): below or above it, the work area's margin kept.
        const int iconSize = std::max(1, static_cast<int>(std::lround(24 / scale)));
        const Rect icon =
            Rect::of({screen.panel.right - 3 * iconSize, screen.panel.top}, {iconSize, iconSize});
        const Rect beside = Rect::of(popoverOrigin(screen.frame, icon, screen.area, pop), pop);
        EXPECT_TRUE(inside(beside, screen.area)) << "popover " << beside;
        if (topPanel)
          EXPECT_EQ(beside.top, std::max(icon.bottom, screen.area.top) + kPopoverMargin)
              << "popover " << beside << " icon " << icon;
        else
          EXPECT_EQ(beside.bottom, screen.area.bottom - kPopoverMargin) << "popover " << beside;
        EXPECT_GE(beside.right, std::min(icon.right, screen.area.right - kPopoverMargin));
      }
    }
  }
}

// After the screens changed: a window whose frame still lies in the work
// area stays where the user put it; one the change left outside (a panel
// came, the screen shrank or went, its scale grew) fits the new area.
TEST(WindowGeometry, AWindowTheScreensLeftOutsideFitsTheNewArea) {
  const FrameMargins frame = kFrameGuess;
  struct Case {
    const char* name;
    Rect bounds;
    Rect area;
    bool stays;
  };
  const std::vector<Case> cases{
      {"inside", {100, 100, 540, 820}, {0, 0, 1920, 1080}, true},
      {"a top panel came under the title bar", {100, 10, 540, 730}, {0, 40, 1920, 1080}, false},
      {"the screen shrank under it", {1500, 100, 1940, 820}, {0, 0, 1280, 800}, false},
      {"taller than the new area (scale 2 on 1080)", {100, 40, 540, 780}, {0, 32, 960, 540}, false},
      {"its screen went (left of the one left)", {-1500, 100, -1060, 820}, {0, 0, 1920, 1080}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Rect got = refitWindowBounds(k.bounds, k.area, frame);
    if (k.stays) {
      EXPECT_EQ(got, k.bounds);
      continue;
    }
    EXPECT_EQ(got, fitMainWindow(k.bounds.size(), k.area, frame).bounds);
    const Rect framed{got.left - frame.left, got.top - frame.top, got.right + frame.right,
                      got.bottom + frame.bottom};
    EXPECT_TRUE(inside(framed, k.area)) << "window with its frame " << framed;
  }
}

TEST(WindowGeometry, AGapOfTheScalesRoundingIsNoPanel) {
  // 2560x1600 at 1.5 with no panel: the work area ends a pixel short.
  EXPECT_EQ(popoverOrigin({0, 0, 1707, 1067}, std::nullopt, {0, 0, 1707, 1066}), (Point{1339, 8}));
  // A top panel and a pixel short at the bottom: the top corner.
  EXPECT_EQ(popoverOrigin({0, 0, 1707, 1067}, std::nullopt, {0, 32, 1707, 1066}), (Point{1339, 40}));
  // A real bottom panel.
  EXPECT_EQ(popoverOrigin({0, 0, 1707, 1067}, std::nullopt, {0, 0, 1707, 1035}), (Point{1339, 467}));
}

TEST(WindowGeometry, PopoverSizeShrinksToTheArea) {
  EXPECT_EQ(popoverSizeFor({0, 0, 1920, 1040}), (Size{kPopoverWidth, kPopoverHeight}));
  EXPECT_EQ(popoverSizeFor({0, 24, 960, 540}), (Size{kPopoverWidth, 500}));
  EXPECT_EQ(popoverSizeFor({0, 0, 300, 200}), (Size{284, 184}));
  EXPECT_EQ(popoverSizeFor({0, 0, 0, 0}), (Size{1, 1}));
  EXPECT_EQ(popoverSizeFor({100, 100, 40, 30}), (Size{1, 1}));
}

TEST(ScreenGeometry, QtRectanglesKeepTheirSize) {
  // QRect(0, 0, 1920, 1080).right() is 1919: the rules' right edge is 1920.
  EXPECT_EQ(rectOf(QRect(0, 0, 1920, 1080)), kFullHd);
  EXPECT_EQ(rectOf(QRect(-1280, 24, 1280, 1000)), (Rect{-1280, 24, 0, 1024}));
  EXPECT_EQ(qRectOf(kAboveBottomPanel), QRect(0, 0, 1920, 1040));
  EXPECT_EQ(qRectOf(rectOf(QRect(7, 9, 360, 560))), QRect(7, 9, 360, 560));
  // A 1920 wide screen holds an icon centred on its last pixel column.
  const Display d = displayOf(QStringLiteral("DP-1"), QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040));
  EXPECT_EQ(chooseDisplay({d}, displayOf(QStringLiteral("other"), QRect(), QRect()),
                          Rect{1918, 1050, 1921, 1070}, DisplayArea::workArea),
            kAboveBottomPanel);
  // An empty icon geometry is no icon bounds: the work area's corner.
  EXPECT_FALSE(iconBoundsOf(QRect()));
  EXPECT_FALSE(iconBoundsOf(QRect(1900, 1050, 0, 0)));
  EXPECT_EQ(iconBoundsOf(QRect(1888, 1048, 24, 24)), (Rect{1888, 1048, 1912, 1072}));
  EXPECT_EQ(popoverOrigin(kFullHd, iconBoundsOf(QRect()), kAboveBottomPanel), (Point{1552, 472}));
  // No available geometry: the full size stands.
  const Display bare = displayOf(QStringLiteral("X"), QRect(0, 0, 800, 600), QRect());
  EXPECT_FALSE(bare.visiblePosition);
  EXPECT_EQ(visibleRect(bare), (Rect{0, 0, 800, 600}));
}

}  // namespace
}  // namespace qb::app
