/*
 * Draws line icons from plain shapes on a transparent 48 by 48 pixmap. The caller's colour is
 * painted into the pixels, so a new colour needs a new icon.
 */
#include "app/ui/kit/kit_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace qb::app {

namespace {

constexpr int kSize = 48;

// The figure's middle is x = 20 + dx: a shift of 4 centres it at 24, and 0 leaves room on the
// right for the plus sign.
void person(QPainter& p, double dx) {
  p.drawEllipse(QPointF(20 + dx, 16), 7, 7);
  QPainterPath body;
  body.moveTo(6 + dx, 40);
  body.cubicTo(6 + dx, 28, 34 + dx, 28, 34 + dx, 40);
  p.drawPath(body);
}

void draw(QPainter& p, KitIcon icon) {
  switch (icon) {
    case KitIcon::person:
      person(p, 4);
      break;
    case KitIcon::personAdd:
      person(p, 0);
      p.drawLine(QPointF(40, 14), QPointF(40, 26));
      p.drawLine(QPointF(34, 20), QPointF(46, 20));
      break;
    case KitIcon::lock:
      p.drawRoundedRect(QRectF(10, 22, 28, 20), 3, 3);
      // Angles are sixteenths of a degree, so this is the upper half of the ellipse. It ends at y
      // = 19, where the two lines carry it down to the body's top at 22.
      p.drawArc(QRectF(15, 8, 18, 22), 0, 180 * 16);
      p.drawLine(QPointF(15, 19), QPointF(15, 22));
      p.drawLine(QPointF(33, 19), QPointF(33, 22));
      break;
    case KitIcon::key:
      p.drawEllipse(QPointF(15, 24), 8, 8);
      p.drawLine(QPointF(23, 24), QPointF(42, 24));
      p.drawLine(QPointF(36, 24), QPointF(36, 31));
      p.drawLine(QPointF(42, 24), QPointF(42, 31));
      break;
    case KitIcon::mail:
      p.drawRoundedRect(QRectF(6, 12, 36, 24), 3, 3);
      p.drawPolyline(QPolygonF({QPointF(7, 14), QPointF(24, 27), QPointF(41, 14)}));
      break;
    case KitIcon::network:
      p.drawEllipse(QPointF(24, 24), 17, 17);
      p.drawEllipse(QRectF(16, 7, 16, 34));
      p.drawLine(QPointF(7, 24), QPointF(41, 24));
      break;
    case KitIcon::group:
      p.drawEllipse(QPointF(17, 18), 6, 6);
      p.drawEllipse(QPointF(32, 18), 6, 6);
      p.drawArc(QRectF(5, 28, 24, 22), 0, 180 * 16);
      p.drawArc(QRectF(20, 28, 24, 22), 0, 180 * 16);
      break;
  }
}

}  // namespace

QIcon kitIcon(KitIcon icon, const QColor& color) {
  QPixmap pixmap(kSize, kSize);
  // A new pixmap's content is undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p, icon);
  return QIcon(pixmap);
}

}  // namespace qb::app
