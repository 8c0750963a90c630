/*
 * Works out the main screen's sizes in one pass, without state. The column count is decided first,
 * because the diameter, the content width and the margins depend on it, and the dense card depends
 * on the content width in turn.
 */
#include "app/ui/main/main_layout.hpp"

#include <algorithm>

namespace qb::app {

MainLayout mainLayoutFor(double width, double height, bool connected) {
  const double w = std::max(0.0, width);
  const double h = std::max(0.0, height);
  MainLayout layout;
  // 700 by 450 is wide by the second rule, 700 by 500 is narrow.
  layout.wide = w >= kMainWideWidth || (w >= kMainShortWideWidth && h < kMainShortHeight);
  layout.compactHeight = h < kMainCompactHeight;
  layout.compactPanel = h < kMainCompactPanelHeight;
  layout.compactBanner = h < kMainCompactBannerHeight;
  // The other-variant banner never shows on this platform, so the narrow
  // layout has the whole height.
  const double available = h;
  if (layout.wide) {
    layout.diameter = std::clamp(0.3 * h, 96.0, 228.0);
    // 104 is two margins of 32 and the gap of 40: a width of 1000 gives columns of 448.
    layout.contentWidth = (std::min(w, kMainWideMaxWidth) - 104) / 2;
    layout.sideMargin = std::max(32.0, (w - kMainWideMaxWidth) / 2 + 32);
  } else {
    layout.diameter = std::clamp(available * (connected ? 0.19 : 0.24), 96.0, 188.0);
    layout.contentWidth = std::min(w, kMainNarrowMaxWidth) - 40;
    layout.sideMargin = std::max(20.0, (w - kMainNarrowMaxWidth) / 2 + 20);
  }
  // A body narrower than the margins would otherwise give a negative width.
  layout.contentWidth = std::max(0.0, layout.contentWidth);
  layout.gap = layout.compactHeight ? 8 : 12;
  layout.gapBeforeCard = layout.compactHeight ? 12 : 16;
  layout.speedDense = layout.contentWidth < kMainDenseCardWidth;
  layout.chartHeight = layout.compactHeight ? 40 : (layout.wide ? 96 : 48);
  layout.speedCaption = !layout.compactHeight;
  layout.speedMaxHeight = layout.wide ? 520 : 340;
  return layout;
}

}  // namespace qb::app
