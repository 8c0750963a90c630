/*
 * Turns the status block's enums into small line pictures. The glyphOf overloads pick a glyph for
 * a note's icon or a button's action; paintStatusGlyph maps a 24 by 24 grid onto the caller's box
 * and has drawOnGrid stroke the shape there. Coordinates and pen widths are in grid units, so one
 * set of numbers serves any box size.
 */
#include "app/ui/main/status_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qb::app {

StatusGlyph glyphOf(StatusIcon icon) noexcept {
  switch (icon) {
    case StatusIcon::lock:
      return StatusGlyph::lock;
    case StatusIcon::alternativeRoute:
      return StatusGlyph::alternativeRoute;
    case StatusIcon::route:
      return StatusGlyph::route;
    case StatusIcon::shield:
      return StatusGlyph::shield;
    case StatusIcon::speed:
      return StatusGlyph::speed;
    case StatusIcon::split:
      return StatusGlyph::split;
    case StatusIcon::info:
      // Leaves the switch so that the return below also answers for a value outside the enum.
      break;
  }
  return StatusGlyph::info;
}

StatusGlyph glyphOf(StatusActionKind kind) noexcept {
  // Any kind but disconnect gets the arrow, one added later included.
  return kind == StatusActionKind::disconnect ? StatusGlyph::power : StatusGlyph::refresh;
}

namespace {

// The glyphs are drawn on a 24 by 24 grid.
void drawOnGrid(QPainter& p, StatusGlyph glyph, const QColor& color) {
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case StatusGlyph::lock:
      p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
      // The upper half of an ellipse centred on (12, 10): it ends at y = 10, and the two short
      // lines join it to the body's top at y = 11.
      p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
      p.drawLine(QPointF(8, 10), QPointF(8, 11));
      p.drawLine(QPointF(16, 10), QPointF(16, 11));
      break;
    case StatusGlyph::alternativeRoute: {
      QPainterPath path(QPointF(12, 21));
      path.lineTo(12, 13);
      path.cubicTo(12, 9, 8, 8, 6, 5);
      p.drawPath(path);
      p.drawLine(QPointF(12, 13), QPointF(18, 5));
      p.drawLine(QPointF(18, 5), QPointF(14, 5));
      p.drawLine(QPointF(18, 5), QPointF(18, 9));
      break;
    }
    case StatusGlyph::route: {
      p.drawEllipse(QPointF(6, 19), 2.5, 2.5);
      p.drawEllipse(QPointF(18, 5), 2.5, 2.5);
      // The curve runs between the circles' facing edges: 6 + 2.5 = 8.5 and 18 - 2.5 = 15.5.
      QPainterPath path(QPointF(8.5, 19));
      path.cubicTo(20, 19, 4, 5, 15.5, 5);
      p.drawPath(path);
      break;
    }
    case StatusGlyph::shield: {
      QPainterPath path(QPointF(12, 3));
      path.lineTo(19, 6);
      path.cubicTo(19, 14, 16, 18, 12, 21);
      path.cubicTo(8, 18, 5, 14, 5, 6);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case StatusGlyph::speed:
      p.drawArc(QRectF(3, 6, 18, 18), 0, 180 * 16);
      p.drawLine(QPointF(12, 15), QPointF(16.5, 10));
      break;
    case StatusGlyph::split:
      p.drawLine(QPointF(12, 21), QPointF(12, 12));
      p.drawLine(QPointF(12, 12), QPointF(6, 4));
      p.drawLine(QPointF(12, 12), QPointF(18, 4));
      break;
    case StatusGlyph::power:
      // Open at the top, the stroke through the gap. Qt's angles run
      // counter-clockwise from three o'clock in sixteenths of a degree.
      p.drawArc(QRectF(4, 5, 16, 16), 60 * 16, -300 * 16);
      p.drawLine(QPointF(12, 3), QPointF(12, 12));
      break;
    case StatusGlyph::refresh:
      // Open on the right, the arrow head at the upper end.
      p.drawArc(QRectF(4, 4, 16, 16), 45 * 16, 270 * 16);
      // The arc's end at 45 degrees: 12 + 8 * 0.707 = 17.66 and 12 - 5.66 = 6.34. Move the arc and
      // these points must follow.
      p.drawLine(QPointF(17.66, 6.34), QPointF(17.66, 2.2));
      p.drawLine(QPointF(17.66, 6.34), QPointF(13.5, 6.34));
      break;
    case StatusGlyph::error:
    case StatusGlyph::info: {
      p.drawEllipse(QRectF(3, 3, 18, 18));
      const bool error = glyph == StatusGlyph::error;
      p.drawLine(QPointF(12, error ? 7.5 : 11), QPointF(12, error ? 13 : 16.5));
      // The round cap makes the single point a dot 2.6 wide.
      p.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap));
      p.drawPoint(QPointF(12, error ? 16.5 : 7.5));
      break;
    }
  }
}

}  // namespace

void paintStatusGlyph(QPainter& painter, StatusGlyph glyph, const QRectF& box, const QColor& color) {
  const qreal side = std::min(box.width(), box.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Centres the square: a box of 48 by 30 at the origin gives side 30, an offset of (9, 0) and a
  // scale of 1.25. Translating first keeps the offset in the caller's units.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24, side / 24);
  drawOnGrid(painter, glyph, color);
  painter.restore();
}

}  // namespace qb::app
