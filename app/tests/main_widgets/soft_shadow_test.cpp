// The connect button's shadow drawn pixel by pixel looks as the radial
// gradient it replaces drew it: within a level or two of each channel, at
// the button's sizes, colours and blurs, on both looks' surfaces and at a
// device pixel ratio of 1 and 2.

#include "app/ui/main/soft_shadow.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qb::app {
namespace {

// The drawing it replaces: a radial gradient over an antialiased disc.
void gradientShadow(QPainter& p, QPointF centre, double radius, double blur, const QColor& color) {
  const double outer = radius + blur / 2;
  if (outer <= 0) return;
  QRadialGradient gradient(centre, outer);
  QColor clear = color;
  clear.setAlpha(0);
  gradient.setColorAt(0, color);
  gradient.setColorAt(std::clamp((radius - blur / 2) / outer, 0.0, 1.0), color);
  gradient.setColorAt(1, clear);
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(centre, outer, outer);
}

struct ShadowCase {
  std::string name;
  QSize size;
  QPointF centre;
  double radius;
  double blur;
  QColor color;
  QColor surface;
  double dpr;
};

template <typename Draw>
QImage drawn(const ShadowCase& c, Draw draw) {
  QImage image(c.size * c.dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(c.dpr);
  image.fill(c.surface);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p, c.centre, c.radius, c.blur, c.color);
  p.end();
  return image;
}

struct Difference {
  int most = 0;     // the largest difference of a channel
  int changed = 0;  // pixels with any channel changed
  int shaded = 0;   // pixels the reference drew on
};

Difference compare(const QImage& a, const QImage& b, const QColor& surface) {
  Difference d;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int most =
          std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                    std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
      d.most = std::max(d.most, most);
      if (most > 0) ++d.changed;
      if (rb[x] != surface.rgba()) ++d.shaded;
    }
  }
  return d;
}

TEST(SoftShadow, LooksAsTheRadialGradientDrewIt) {
  const QColor light(0xFF, 0xFF, 0xFF);
  const QColor dark(0x12, 0x1A, 0x2B);
  const QColor quiet(0, 0, 0, 20);           // black at 8 %, the idle and busy states'
  const QColor green(0x88, 0xB7, 0x3E, 89);  // the connected ring at 35 %
  const std::vector<ShadowCase> cases = {
      {"idle, the button's full size", {236, 236}, {118, 126}, 94, 18, quiet, light, 1},
      {"connected, the button's full size", {236, 236}, {118, 126}, 94, 36, green, light, 1},
      {"connected, the dark look", {236, 236}, {118, 126}, 94, 36, green, dark, 1},
      {"connected, a device pixel ratio of 2", {236, 236}, {118, 126}, 94, 36, green, light, 2},
      {"a small button off the pixel grid", {120, 120}, {60.5, 63.25}, 40.3, 15.1, green, light, 1},
      {"a blur wider than the button", {120, 120}, {60, 60}, 10, 60, green, light, 1},
      {"a shadow past the edges", {100, 100}, {20, 90}, 60, 30, quiet, light, 1},
  };
  for (const auto& c : cases) {
    const QImage reference = drawn(c, gradientShadow);
    const QImage shadow = drawn(c, drawSoftShadow);
    const Difference d = compare(shadow, reference, c.surface);
    EXPECT_GT(d.shaded, 0) << c.name;
    EXPECT_LE(d.most, 2) << c.name;
    // Rounding moves a level here and there, not the picture.
    EXPECT_LE(d.changed, d.shaded / 2) << c.name << ": " << d.changed << " of " << d.shaded;
  }
}

TEST(SoftShadow, NothingIsDrawnWithoutAnOuterEdgeOrAColour) {
  const QColor surface(0xFF, 0xFF, 0xFF);
  const std::vector<ShadowCase> cases = {
      {"no radius and no blur", {40, 40}, {20, 20}, 0, 0, QColor(0, 0, 0, 80), surface, 1},
      {"a negative radius", {40, 40}, {20, 20}, -10, 4, QColor(0, 0, 0, 80), surface, 1},
      {"a clear colour", {40, 40}, {20, 20}, 15, 10, QColor(0, 0, 0, 0), surface, 1},
  };
  for (const auto& c : cases) {
    const QImage shadow = drawn(c, drawSoftShadow);
    QImage plain(shadow.size(), shadow.format());
    plain.fill(surface);
    EXPECT_EQ(shadow.convertToFormat(QImage::Format_ARGB32), plain.convertToFormat(QImage::Format_ARGB32))
        << c.name;
  }
}

}  // namespace
}  // namespace qb::app
