#pragma once

// Between Qt's rectangles and screens and the geometry rules' own. QRect's
// right() and bottom() are its last pixel; the rules' right and bottom are
// the edge after it, so the conversion goes through the width and height.

#include <QRect>
#include <QScreen>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "app/desktop/window_geometry.hpp"

namespace qb::app {

Rect rectOf(const QRect& rect);
QRect qRectOf(const Rect& rect);
// The tray icon's bounds as QSystemTrayIcon::geometry() gives them; none
// when empty, as it is under a StatusNotifierItem host, so the popover takes
// the work area's corner rather than the screen's top left.
std::optional<Rect> iconBoundsOf(const QRect& geometry);

// A display of the given name, full geometry and available geometry (what
// panels leave free); an empty available geometry counts as unknown.
Display displayOf(const QString& name, const QRect& geometry, const QRect& available);
Display displayOf(const QScreen& screen);
// Every screen in the order Qt lists them.
std::vector<Display> displaysOf(const QList<QScreen*>& screens);
// The present screens and the primary one; none without a screen.
std::optional<std::pair<std::vector<Display>, Display>> screenDisplays();

}  // namespace qb::app
