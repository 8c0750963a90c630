#include "app/ui/kit/brand_logo.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {

constexpr int kImageHeight = 128;
constexpr int kWordmarkLeft = 144;
constexpr int kWordmarkMargin = 8;

QFont wordmarkFont() {
  QFont font;
  font.setPixelSize(64);
  font.setBold(true);
  return font;
}

// A quill across a round badge in the look's primary colour, and the word
// mark beside it in the look's text colour. The image is as wide as the
// word mark is in the font at hand, so no letter is cut off.
QImage drawLogo(ColorScheme scheme) {
  const ThemeColors& c = themeColors(scheme);
  const QFont font = wordmarkFont();
  const QString word = QStringLiteral("Quillbarrow");
  const QFontMetrics metrics(font);
  // The ink of a bold last letter can reach past its advance.
  const int wordWidth = std::max(metrics.horizontalAdvance(word), metrics.boundingRect(word).right() + 1);
  const int imageWidth = kWordmarkLeft + wordWidth + kWordmarkMargin;
  QImage image(imageWidth, kImageHeight, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(c.primary));
  p.drawEllipse(QRectF(4, 4, 120, 120));
  QPainterPath quill;
  quill.moveTo(36, 96);
  quill.cubicTo(44, 58, 70, 30, 98, 26);
  quill.cubicTo(94, 54, 72, 82, 42, 92);
  quill.closeSubpath();
  p.setBrush(QColor::fromRgba(c.onPrimary));
  p.drawPath(quill);
  p.setPen(QPen(QColor::fromRgba(c.onPrimary), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(30, 104), QPointF(50, 80));
  p.setFont(font);
  p.setPen(QColor::fromRgba(c.onSurface));
  p.drawText(QRectF(kWordmarkLeft, 0, imageWidth - kWordmarkLeft, kImageHeight),
             Qt::AlignVCenter | Qt::AlignLeft, word);
  return image;
}

}  // namespace

std::string_view brandLogoAsset(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? "assets/brand/logo_dark.png" : "assets/brand/logo_light.png";
}

const QImage& brandLogoImage(ColorScheme scheme) {
  static const QImage dark = drawLogo(ColorScheme::dark);
  static const QImage light = drawLogo(ColorScheme::light);
  return scheme == ColorScheme::dark ? dark : light;
}

BrandLogo::BrandLogo(int height, QWidget* parent) : QWidget(parent), _height(height) {
  setObjectName(QStringLiteral("brandLogo"));
  setAccessibleName(QStringLiteral("Quillbarrow"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setMinimumHeight(height);
  _follow();
}

QSize BrandLogo::sizeHint() const {
  // Both looks' images have the same size.
  const QSize image = brandLogoImage(_scheme).size();
  return {_height * image.width() / image.height(), _height};
}

void BrandLogo::paintEvent(QPaintEvent*) {
  const QImage& image = brandLogoImage(_scheme);
  QSizeF size = QSizeF(image.size()).scaled(QSizeF(width(), _height), Qt::KeepAspectRatio);
  const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                      size.height());
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image);
}

void BrandLogo::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _follow();
  QWidget::changeEvent(event);
}

bool BrandLogo::event(QEvent* event) {
  // The widget resolves its palette from the app's first; then the look is read.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ApplicationPaletteChange) _follow();
  return handled;
}

void BrandLogo::_follow() {
  const ColorScheme now = schemeOf(palette());
  if (now == _scheme) return;
  _scheme = now;
  update();
}

}  // namespace qb::app
