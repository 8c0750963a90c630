/*
 * Converts Qt's rectangles and screens into the plain values the geometry rules work on, and back.
 * screenDisplays is the entry for placing windows: it reads the screens afresh on each call, so
 * its result describes only that moment.
 */
#include "app/desktop/screen_geometry.hpp"

#include <QGuiApplication>

namespace qb::app {

// A QRect at x 10 with width 100 has right() 109, while the Rect made here ends at 110.
Rect rectOf(const QRect& rect) { return Rect::of({rect.x(), rect.y()}, {rect.width(), rect.height()}); }

QRect qRectOf(const Rect& rect) { return QRect(rect.left, rect.top, rect.width(), rect.height()); }

std::optional<Rect> iconBoundsOf(const QRect& geometry) {
  // isEmpty() also holds when just one of width and height is zero or less.
  if (geometry.isEmpty()) return std::nullopt;
  return rectOf(geometry);
}

Display displayOf(const QString& name, const QRect& geometry, const QRect& available) {
  Display display;
  display.id = name.toStdString();
  display.size = {geometry.width(), geometry.height()};
  // Otherwise both visible fields stay as Display starts them, so position and size are given
  // together or not at all.
  if (!available.isEmpty()) {
    display.visiblePosition = Point{available.x(), available.y()};
    display.visibleSize = Size{available.width(), available.height()};
  }
  return display;
}

Display displayOf(const QScreen& screen) {
  return displayOf(screen.name(), screen.geometry(), screen.availableGeometry());
}

std::vector<Display> displaysOf(const QList<QScreen*>& screens) {
  std::vector<Display> out;
  out.reserve(static_cast<std::size_t>(screens.size()));
  for (const QScreen* screen : screens) {
    if (screen) out.push_back(displayOf(*screen));
  }
  return out;
}

std::optional<std::pair<std::vector<Display>, Display>> screenDisplays() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  // Callers must handle this case, as no primary screen means nothing to place a window on.
  if (!primary) return std::nullopt;
  return std::make_pair(displaysOf(QGuiApplication::screens()), displayOf(*primary));
}

}  // namespace qb::app
