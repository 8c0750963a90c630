/*
 * Places the main window and the tray popover by arithmetic on rectangles, and keeps no state
 * between calls. Centring is worked out in wider types and brought back to int through toPixels,
 * so halves round in one way and large results stop at int's limits. For the main window,
 * refitWindowBounds keeps bounds that still fit and hands others to fitMainWindow. For the
 * popover, chooseDisplay can give the work area and screen frame that popoverOrigin takes, and
 * popoverSizeFor the size; the size must be settled first, since the origin depends on it.
 */
#include "app/desktop/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qb::app {

namespace {

// Whole pixels, halves away from zero, kept inside int: a display's numbers
// come from the window system and are added to here.
int toPixels(double v) noexcept {
  // A double holds both int limits exactly, so the clamped value always converts. Casting a double
  // outside int's range would be undefined.
  constexpr double kLow = std::numeric_limits<int>::min();
  constexpr double kHigh = std::numeric_limits<int>::max();
  // NaN passes through round and clamp unchanged, so it has to be caught before the cast.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), kLow, kHigh));
}

// `v` inside [low, high]; `low` when the range is empty (the popover does
// not fit, so it keeps to the area's top left margin).
double fit(double v, double low, double high) noexcept { return high < low ? low : std::clamp(v, low, high); }

// One side of the main window's first bounds: the start and the length.
struct Span {
  // Doubles, because centring an odd remainder starts on a half pixel.
  double start;
  double length;
};

// The minimum is applied before the area, so the area wins: wanted 300 with minimum 360 gives 360
// in an area of 1000, starting 320 in, but 200 in an area of 200.
Span initialSpan(int wanted, int minimum, int areaStart, int areaLength) noexcept {
  double length = std::max(wanted, minimum);
  if (areaLength <= 0) return {static_cast<double>(areaStart), length};
  length = std::min<double>(length, areaLength);
  return {areaStart + (areaLength - length) / 2.0, length};
}

}  // namespace

// The sums are made in double, so an origin near int's limit gives an edge held at the limit
// instead of an overflow.
Rect Rect::of(Point origin, Size size) {
  return {origin.x, origin.y, toPixels(static_cast<double>(origin.x) + size.width),
          toPixels(static_cast<double>(origin.y) + size.height)};
}

Rect visibleRect(const Display& display) {
  const Point at = display.visiblePosition.value_or(Point{});
  Size size = display.size;
  // Both sides must be positive or the visible size is dropped whole: 1920 by 0 falls back to the
  // full size, not to a mix of the two. The visible position is used either way.
  if (display.visibleSize && display.visibleSize->width > 0 && display.visibleSize->height > 0) {
    size = *display.visibleSize;
  }
  return Rect::of(at, size);
}

bool fitsWorkArea(const Rect& rect, const Rect& area) {
  return rect.width() <= area.width() && rect.height() <= area.height();
}

Rect initialWindowBounds(Size size, const Rect& area) {
  const auto across = initialSpan(size.width, kWindowMinWidth, area.left, area.width());
  const auto down = initialSpan(size.height, kWindowMinHeight, area.top, area.height());
  const int left = toPixels(across.start);
  const int top = toPixels(down.start);
  // The far edges are added to the rounded start, which keeps the length exact. A start of -0.5
  // with length 360 becomes -1 to 359; rounding each edge by itself would give -1 to 360, one
  // pixel too wide.
  return {left, top, toPixels(left + across.length), toPixels(top + down.length)};
}

Rect chooseDisplay(const std::vector<Display>& displays, const Display& primary,
                   const std::optional<Rect>& iconBounds, DisplayArea wanted) {
  const Display* chosen = &primary;
  if (iconBounds) {
    const double centreX = (static_cast<double>(iconBounds->left) + iconBounds->right) / 2.0;
    for (const auto& display : displays) {
      const Rect r = visibleRect(display);
      // Half-open, so a centre on the seam of two displays belongs to the right one: 1920 is
      // outside 0 to 1920 and inside 1920 to 3840. Height is not compared, and without a break a
      // later match replaces an earlier one.
      if (r.left <= centreX && centreX < r.right) chosen = &display;
    }
  }
  if (wanted == DisplayArea::workArea) return visibleRect(*chosen);
  // The primary may also be in the list as a separate object, so the pointer test alone would miss
  // it; the id catches that.
  if (chosen == &primary || chosen->id == primary.id) return Rect::of(Point{}, primary.size);
  return visibleRect(*chosen);
}

WindowFit fitMainWindow(Size size, const Rect& area, const FrameMargins& frame) {
  const auto room = [](int length, int before, int after) {
    return std::max<long long>(1, static_cast<long long>(length) - before - after);
  };
  const long long roomW = room(area.width(), frame.left, frame.right);
  const long long roomH = room(area.height(), frame.top, frame.bottom);
  // Cut to the room so that the clamp below never gets a low above its high, which is undefined.
  // An area 500 high with kFrameGuess leaves 464, so the minimum height falls from 560 to 464.
  const Size minimum{static_cast<int>(std::min<long long>(kWindowMinWidth, roomW)),
                     static_cast<int>(std::min<long long>(kWindowMinHeight, roomH))};
  const auto span = [](int wanted, int low, long long roomLength, long long start) {
    const double length = std::clamp<double>(wanted, low, static_cast<double>(roomLength));
    return Span{static_cast<double>(start) + (static_cast<double>(roomLength) - length) / 2.0, length};
  };
  // The start is moved in by the frame's left and top, so the client area is centred in what the
  // frame leaves and the title bar stays inside the area.
  const Span across = span(size.width, minimum.width, roomW, static_cast<long long>(area.left) + frame.left);
  const Span down = span(size.height, minimum.height, roomH, static_cast<long long>(area.top) + frame.top);
  const int left = toPixels(across.start);
  const int top = toPixels(down.start);
  return {Rect{left, top, toPixels(left + across.length), toPixels(top + down.length)}, minimum};
}

Rect refitWindowBounds(const Rect& bounds, const Rect& area, const FrameMargins& frame) {
  const Rect framed{bounds.left - frame.left, bounds.top - frame.top, bounds.right + frame.right,
                    bounds.bottom + frame.bottom};
  const bool inside = framed.left >= area.left && framed.top >= area.top && framed.right <= area.right &&
                      framed.bottom <= area.bottom;
  if (inside) return bounds;
  // The window is centred anew rather than pushed back to the nearest edge; its present size is
  // kept as far as the room and the minimum allow.
  return fitMainWindow(bounds.size(), area, frame).bounds;
}

Size popoverSizeFor(const Rect& workArea) {
  // An area 500 high gives 484, one 1080 high the full 560, and one 10 high gives 1 rather than a
  // negative side.
  const auto side = [](int own, int length) {
    return static_cast<int>(
        std::clamp<long long>(static_cast<long long>(length) - 2 * kPopoverMargin, 1, own));
  };
  return {side(kPopoverWidth, workArea.width()), side(kPopoverHeight, workArea.height())};
}

Point popoverOrigin(const Rect& screenFrame, const std::optional<Rect>& iconBounds, const Rect& workArea,
                    Size popover) {
  // The range the popover's top left corner may take. A work area from 0 to 1920 and a width of
  // 360 give 8 to 1552; when the popover is too large the range is empty and fit returns its low
  // end.
  const double minX = static_cast<double>(workArea.left) + kPopoverMargin;
  const double maxX = static_cast<double>(workArea.right) - popover.width - kPopoverMargin;
  const double minY = static_cast<double>(workArea.top) + kPopoverMargin;
  const double maxY = static_cast<double>(workArea.bottom) - popover.height - kPopoverMargin;
  const double halfWidth = popover.width / 2.0;
  const double halfHeight = popover.height / 2.0;
  const auto across = [&](double v) { return toPixels(fit(v, minX, maxX)); };
  const auto down = [&](double v) { return toPixels(fit(v, minY, maxY)); };

  if (!iconBounds) {
    // At a fractional scale the work area may end a pixel short of the
    // screen with no panel there.
    const long long topGap = static_cast<long long>(workArea.top) - screenFrame.top;
    const long long bottomGap = static_cast<long long>(screenFrame.bottom) - workArea.bottom;
    // Equal gaps count as a bottom panel once they exceed the slack: 40 and 40 put the popover at
    // the bottom, while 0 above and 2 below leave it at the top.
    const bool bottomPanel = bottomGap > kScaleRoundingSlack && bottomGap >= topGap;
    return {across(maxX), bottomPanel ? down(maxY) : toPixels(minY)};
  }
  const double cx = (static_cast<double>(iconBounds->left) + iconBounds->right) / 2.0;
  const double cy = (static_cast<double>(iconBounds->top) + iconBounds->bottom) / 2.0;
  // An icon centred left or right of the work area sits in a side panel, so the popover goes
  // beside it, level with the icon's middle.
  if (cx < workArea.left) return {toPixels(minX), down(cy - halfHeight)};
  if (cx > workArea.right) return {across(maxX), down(cy - halfHeight)};
  const double frameMiddle = (static_cast<double>(screenFrame.top) + screenFrame.bottom) / 2.0;
  // An icon in the lower half gets the popover above it, otherwise below. With an icon top of 1044
  // and a height of 560 this gives 476, and a work area ending at 1040 then pulls it up to 472.
  const double y = cy >= frameMiddle ? static_cast<double>(iconBounds->top) - popover.height - kPopoverMargin
                                     : static_cast<double>(iconBounds->bottom) + kPopoverMargin;
  return {across(cx - halfWidth), down(y)};
}

}  // namespace qb::app
