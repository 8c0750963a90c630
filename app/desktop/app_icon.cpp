#include "app/desktop/app_icon.hpp"

#include <QApplication>
#include <QColor>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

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

namespace {

// An icon of every size, each drawn when it is asked for and not kept: the
// window system takes the sizes when a window is shown, and bitmaps of all
// of them held for the process's life (a quarter of a megabyte for the app
// icon's largest) would be memory for nothing. Nor do they go to the
// toolkit's pixmap cache, as an icon of bitmaps's do each time a size is
// asked for: there an icon replaced (the tray's, on each change of state)
// would stay until the cache is full. It answers as an icon holding the
// bitmaps of its sides does: the same size chosen (the smallest that covers
// the area asked, else the largest), scaled and styled alike.
class DrawnIconEngine final : public QIconEngine {
 public:
  DrawnIconEngine(std::function<QImage(int side)> draw, std::vector<int> sides, QString key)
      : _draw(std::move(draw)), _sides(std::move(sides)), _key(std::move(key)) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize actual = actualSize(size, mode, state);
    if (actual.isEmpty()) return {};
    QPixmap drawn = QPixmap::fromImage(_draw(sideFor(size)));
    if (drawn.size() != actual) drawn = drawn.scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The other modes' looks (disabled, active, selected) are the style's,
    // as for any icon of bitmaps.
    if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
      QStyleOption option(0);
      option.palette = QGuiApplication::palette();
      QPixmap styled = QApplication::style()->generatedIconPixmap(mode, drawn, &option);
      if (!styled.isNull()) drawn = styled;
    }
    return drawn;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : qreal(1);
    painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    if (size.isEmpty() || _sides.empty()) return {};
    QSize actual(sideFor(size), sideFor(size));
    if (actual.width() > size.width() || actual.height() > size.height())
      actual.scale(size, Qt::KeepAspectRatio);
    return actual;
  }

  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    QList<QSize> sizes;
    if (mode != QIcon::Normal || state != QIcon::Off) return sizes;
    for (const int side : _sides) sizes.append(QSize(side, side));
    return sizes;
  }

  QIconEngine* clone() const override { return new DrawnIconEngine(_draw, _sides, _key); }
  QString key() const override { return _key; }

 private:
  // The sides run from the smallest up.
  int sideFor(const QSize& size) const {
    const long long asked = static_cast<long long>(size.width()) * size.height();
    for (const int side : _sides)
      if (static_cast<long long>(side) * side >= asked) return side;
    return _sides.back();
  }

  std::function<QImage(int side)> _draw;
  std::vector<int> _sides;
  QString _key;
};

}  // namespace

QIcon drawnIcon(std::function<QImage(int side)> draw, std::vector<int> sides, QString key) {
  std::sort(sides.begin(), sides.end());
  return QIcon(new DrawnIconEngine(std::move(draw), std::move(sides), std::move(key)));
}

QIcon appIcon() {
  return drawnIcon(appIconImage, {std::begin(kAppIconSizes), std::end(kAppIconSizes)},
                   QStringLiteral("quillbarrow-app"));
}

}  // namespace qb::app
