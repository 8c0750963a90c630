#pragma once

// The main screen's layout rules, as numbers: which layout the body's size
// takes, the connect button's diameter, the content's width and the speed
// card's sizes. Plain C++, so the rules are tested without a display. All
// sizes are logical pixels of the screen body (the space under the top bar).

namespace qb::app {

// Wide from this width on, whatever the height.
inline constexpr double kMainWideWidth = 840;
// Wide also from this width on while the body is lower than kMainShortHeight.
inline constexpr double kMainShortWideWidth = 600;
inline constexpr double kMainShortHeight = 480;
inline constexpr double kMainCompactHeight = 600;
// Below these heights the account panel and the other-variant banner are
// compact.
inline constexpr double kMainCompactPanelHeight = 620;
inline constexpr double kMainCompactBannerHeight = 800;
// The widest the content gets: both columns of the wide layout, the one
// column of the narrow one.
inline constexpr double kMainWideMaxWidth = 1280;
inline constexpr double kMainNarrowMaxWidth = 440;
inline constexpr double kMainColumnGap = 40;
inline constexpr double kMainDenseCardWidth = 380;

struct MainLayout {
  bool wide = false;
  bool compactHeight = false;
  // The account panel and the other-variant banner.
  bool compactPanel = false;
  bool compactBanner = false;
  double diameter = 0;
  // The width of one column's content.
  double contentWidth = 0;
  // The space left and right of the content.
  double sideMargin = 0;
  // Between the button, the status block and the card (narrow layout).
  double gap = 0;
  double gapBeforeCard = 0;
  // The speed card.
  bool speedDense = false;
  double chartHeight = 0;
  bool speedCaption = false;
  double speedMaxHeight = 0;

  bool operator==(const MainLayout&) const = default;
};

// The layout of a body `width` by `height`; `connected` makes the narrow
// layout's button smaller, leaving room for the speed card. A negative size
// counts as 0.
MainLayout mainLayoutFor(double width, double height, bool connected);

}  // namespace qb::app
