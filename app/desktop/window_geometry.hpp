#pragma once

// Where the desktop shell's windows go, in logical pixels: the main window
// sized to the screen, the display under the tray icon, and the tray popover
// next to the icon. Plain C++, tested without a display.
//
// A rectangle's right and bottom are its exclusive edges (left + width, top
// + height), not Qt's QRect::right(), which is one less.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qb::app {

// The main window's minimum size.
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 560;
// The tray popover's size, its margin from the work area's edges, and the
// half of it that centres it on the tray icon.
inline constexpr int kPopoverWidth = 360;
inline constexpr int kPopoverHeight = 560;
inline constexpr int kPopoverMargin = 8;
inline constexpr int kPopoverHalfWidth = 180;
inline constexpr int kPopoverHalfHeight = 280;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static Rect of(Point origin, Size size);
  int width() const noexcept { return span(left, right); }
  int height() const noexcept { return span(top, bottom); }
  Size size() const noexcept { return {width(), height()}; }
  bool operator==(const Rect&) const = default;

 private:
  // `high` − `low`, kept inside int.
  static int span(int low, int high) noexcept {
    const long long d = static_cast<long long>(high) - low;
    return static_cast<int>(
        std::clamp<long long>(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
};

// One display as the screen service lists it. The visible area is what
// panels leave free; either half of it may be unknown.
struct Display {
  std::string id;
  Size size;
  std::optional<Point> visiblePosition;
  std::optional<Size> visibleSize;
};

// The display's visible rectangle: at its visible position ((0, 0) when
// unknown), of its visible size (its full size when unknown, or when a side
// of it is zero or negative).
Rect visibleRect(const Display& display);

// `rect` is no wider and no taller than `area`.
bool fitsWorkArea(const Rect& rect, const Rect& area);

// The main window's first bounds: `size` grown to the minimum size, shrunk
// to `area`, centred in it. On an area with a side of zero or less that
// side keeps the minimum size and starts at the area's edge.
Rect initialWindowBounds(Size size, const Rect& area);

// Which rectangle of the display under the tray icon (the primary display
// without icon bounds) the caller wants.
enum class DisplayArea { workArea, screenFrame };

// The work area or the screen frame of the display under the icon's
// horizontal centre (the last of `displays` that holds it, else `primary`).
// The screen frame of the primary display is its full size at (0, 0); of
// any other, its visible rectangle.
Rect chooseDisplay(const std::vector<Display>& displays, const Display& primary,
                   const std::optional<Rect>& iconBounds, DisplayArea wanted);

// What the window manager's frame adds around a window's client area.
struct FrameMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
// The frame until the window's own is known: a title bar, thin borders.
inline constexpr FrameMargins kFrameGuess{4, 32, 4, 4};
// A gap this small between the work area and the screen's edge is the
// rounding of a fractional scale factor, not a panel.
inline constexpr int kScaleRoundingSlack = 2;

struct WindowFit {
  // The client area's bounds, the frame around them inside `area`.
  Rect bounds;
  // The minimum size the area leaves room for.
  Size minimum;
};

// The main window in `area` at any scale: the minimum size shrunk to what
// the area holds beside the frame (at least 1 by 1), `size` grown to it and
// shrunk to the room, centred in it. A small screen at a large scale
// factor still shows the whole window with its title bar.
WindowFit fitMainWindow(Size size, const Rect& area, const FrameMargins& frame);

// The main window's client bounds after the screens changed (a screen
// gone, its size or scale or a panel changed): unchanged while they, the
// frame around them, lie inside `area`; else fitMainWindow's for their size.
Rect refitWindowBounds(const Rect& bounds, const Rect& area, const FrameMargins& frame);

// The popover's size in the work area: its own, shrunk to the area less its
// margin on each side (at least 1 by 1).
Size popoverSizeFor(const Rect& workArea);

// The tray popover's top left corner: next to the icon when its bounds are
// known, else in the top right corner of the work area (bottom right above
// a bottom panel: a bottom gap wider than the top one and than the scale's
// rounding), always `kPopoverMargin` inside the work area where the popover
// fits.
Point popoverOrigin(const Rect& screenFrame, const std::optional<Rect>& iconBounds, const Rect& workArea,
                    Size popover = {kPopoverWidth, kPopoverHeight});

}  // namespace qb::app
