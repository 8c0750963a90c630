#include "app/ui/main/soft_shadow.hpp"

#include <QImage>
#include <QPaintDevice>
#include <QRgba64>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace qb::app {
namespace {

// The steps of the fade over the outer radius, as many as the toolkit's
// gradient tables hold, each found as the toolkit finds a gradient's.
constexpr int kSteps = 1024;
// The pixels drawn at once: a band of rows of at most this many.
constexpr int kBandPixels = 4096;

using FadeTable = std::array<QRgb, kSteps>;

// Step i stands for the distance (i + 0.5) / kSteps of the outer radius:
// the colour up to `edge`, then the premultiplied colour scaled down in
// 256ths to nothing at 1.
void fillFade(FadeTable& table, const QColor& color, double edge) {
  const QRgba64 full = color.rgba64().premultiplied();
  table[0] = full.toArgb32();
  for (int i = 1; i < kSteps; ++i) {
    const double pos = (i + 0.5) / kSteps;
    if (pos < edge || edge >= 1) {
      table[i] = table[0];
      continue;
    }
    const auto keep = static_cast<quint32>(256 - static_cast<int>(256 * ((pos - edge) / (1 - edge))));
    const auto scaled = [keep](quint16 channel) { return static_cast<quint16>((channel * keep) >> 8); };
    table[i] = QRgba64::fromRgba64(scaled(full.red()), scaled(full.green()), scaled(full.blue()),
                                   scaled(full.alpha()))
                   .toArgb32();
  }
  table[kSteps - 1] = 0;
}

}  // namespace

void drawSoftShadow(QPainter& p, QPointF centre, double radius, double blur, const QColor& color) {
  const double outer = radius + blur / 2;
  if (outer <= 0 || color.alpha() == 0) return;
  FadeTable table;
  fillFade(table, color, std::clamp((radius - blur / 2) / outer, 0.0, 1.0));
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // The shadow's square in device pixels.
  const int left = static_cast<int>(std::floor((centre.x() - outer) * dpr));
  const int top = static_cast<int>(std::floor((centre.y() - outer) * dpr));
  const int width = static_cast<int>(std::ceil((centre.x() + outer) * dpr)) - left;
  const int height = static_cast<int>(std::ceil((centre.y() + outer) * dpr)) - top;
  if (width <= 0 || height <= 0) return;
  const int rows = std::clamp(kBandPixels / width, 1, height);
  std::vector<QRgb> band(static_cast<std::size_t>(width) * rows);
  const double cx = centre.x() * dpr;
  const double cy = centre.y() * dpr;
  const double scale = (kSteps - 1) / (outer * dpr);
  for (int y0 = 0; y0 < height; y0 += rows) {
    const int count = std::min(rows, height - y0);
    for (int j = 0; j < count; ++j) {
      const double dy = top + y0 + j + 0.5 - cy;
      QRgb* line = band.data() + static_cast<std::size_t>(j) * width;
      for (int i = 0; i < width; ++i) {
        const double dx = left + i + 0.5 - cx;
        const double step = std::sqrt(dx * dx + dy * dy) * scale + 0.5;
        line[i] = step >= kSteps - 1 ? 0 : table[static_cast<std::size_t>(step)];
      }
    }
    QImage image(reinterpret_cast<const uchar*>(band.data()), width, count, width * 4,
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    p.drawImage(QPointF(left / dpr, (top + y0) / dpr), image);
  }
}

}  // namespace qb::app
