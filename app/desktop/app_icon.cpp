#include "app/desktop/app_icon.hpp"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <cstdio>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

namespace {

// The outline on a 32-unit square: the shield's corners and curve controls,
// and the tick's three points.
constexpr double kIconUnits = 32;
constexpr double kIconTickWidth = 3;
struct IconPoint {
  double x;
  double y;
};
constexpr IconPoint kShieldTop{16, 2};
constexpr IconPoint kShieldRight{28, 6};
constexpr IconPoint kShieldRightCurve[] = {{28, 18}, {24, 25}, {16, 30}};
constexpr IconPoint kShieldLeftCurve[] = {{8, 25}, {4, 18}, {4, 6}};
constexpr IconPoint kTick[] = {{10, 16}, {14.5, 20.5}, {22, 11}};

std::string iconRgb(std::uint32_t argb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(argb & 0xFFFFFF));
  return text;
}

std::string svgPoint(IconPoint p) {
  char text[32];
  std::snprintf(text, sizeof text, "%g %g", p.x, p.y);
  return text;
}

}  // namespace

std::string appIconSvg() {
  const auto& c = kShieldRightCurve;
  const auto& l = kShieldLeftCurve;
  std::string shield = "M" + svgPoint(kShieldTop) + " L" + svgPoint(kShieldRight) + " C" + svgPoint(c[0]) +
                       " " + svgPoint(c[1]) + " " + svgPoint(c[2]) + " C" + svgPoint(l[0]) + " " +
                       svgPoint(l[1]) + " " + svgPoint(l[2]) + " Z";
  std::string tick = "M" + svgPoint(kTick[0]) + " L" + svgPoint(kTick[1]) + " L" + svgPoint(kTick[2]);
  char width[16];
  std::snprintf(width, sizeof width, "%g", kIconTickWidth);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">\n"
         "  <path d=\"" +
         shield + "\" fill=\"" + iconRgb(kLightColors.primary) +
         "\"/>\n"
         "  <path d=\"" +
         tick + "\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"" + width +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
         "</svg>\n";
}

QPainterPath appShieldPath() {
  const auto at = [](IconPoint q) { return QPointF(q.x, q.y); };
  QPainterPath shield;
  shield.moveTo(at(kShieldTop));
  shield.lineTo(at(kShieldRight));
  shield.cubicTo(at(kShieldRightCurve[0]), at(kShieldRightCurve[1]), at(kShieldRightCurve[2]));
  shield.cubicTo(at(kShieldLeftCurve[0]), at(kShieldLeftCurve[1]), at(kShieldLeftCurve[2]));
  shield.closeSubpath();
  return shield;
}

std::array<QPointF, 3> appTickPoints() {
  return {QPointF(kTick[0].x, kTick[0].y), QPointF(kTick[1].x, kTick[1].y), QPointF(kTick[2].x, kTick[2].y)};
}

void drawAppMark(QPainter& p, int side, QColor shield, QColor tick) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / kIconUnits, side / kIconUnits);
  p.setPen(Qt::NoPen);
  p.setBrush(shield);
  p.drawPath(appShieldPath());
  p.setPen(QPen(tick, kIconTickWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const auto points = appTickPoints();
  p.drawPolyline(points.data(), static_cast<int>(points.size()));
  p.restore();
}

QImage appIconImage(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  drawAppMark(p, side, QColor::fromRgba(kLightColors.primary), Qt::white);
  return image;
}

QIcon appIcon() {
  QIcon icon;
  for (const int side : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(appIconImage(side)));
  return icon;
}

}  // namespace qb::app
