#include "app/desktop/tray_icons.hpp"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <iterator>

#include "app/desktop/app_icon.hpp"

namespace qb::app {

namespace {

// The state's colour: green when protected, amber on the way, grey when
// not protected.
QColor stateColor(TrayIconState state) {
  switch (state) {
    case TrayIconState::connected:
      return QColor(0x2e, 0x9d, 0x5b);
    case TrayIconState::connecting:
      return QColor(0xe0, 0x9b, 0x1a);
    case TrayIconState::disconnected:
      break;
  }
  return QColor(0x8a, 0x8f, 0x98);
}

// A shield in the state's colour with a mark inside: a tick when
// connected, three dots while connecting, a hollow ring when not
// connected, so the state reads without colour too.
QImage drawTrayIcon(TrayIconState state, int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 32.0, side / 32.0);
  p.setPen(Qt::NoPen);
  p.setBrush(stateColor(state));
  p.drawPath(appShieldPath());
  const QColor mark(Qt::white);
  switch (state) {
    case TrayIconState::connected: {
      p.setPen(QPen(mark, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      const auto tick = appTickPoints();
      p.drawPolyline(tick.data(), static_cast<int>(tick.size()));
      break;
    }
    case TrayIconState::connecting:
      p.setBrush(mark);
      for (const qreal x : {10.0, 16.0, 22.0}) p.drawEllipse(QPointF(x, 15), 2.2, 2.2);
      break;
    case TrayIconState::disconnected:
      p.setPen(QPen(mark, 2.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(16, 15), 5.5, 5.5);
      break;
  }
  return image;
}

}  // namespace

const QImage& trayIconImage(TrayIconState state) {
  static const QImage connected = drawTrayIcon(TrayIconState::connected, kTrayIconSide);
  static const QImage connecting = drawTrayIcon(TrayIconState::connecting, kTrayIconSide);
  static const QImage disconnected = drawTrayIcon(TrayIconState::disconnected, kTrayIconSide);
  switch (state) {
    case TrayIconState::connected:
      return connected;
    case TrayIconState::connecting:
      return connecting;
    case TrayIconState::disconnected:
      break;
  }
  return disconnected;
}

QIcon trayIcon(TrayIconState state) {
  return drawnIcon(
      [state](int side) { return side == kTrayIconSide ? trayIconImage(state) : drawTrayIcon(state, side); },
      {std::begin(kTrayIconSides), std::end(kTrayIconSides)}, QStringLiteral("quillbarrow-tray"));
}

}  // namespace qb::app
