#include "app/ui/kit/brand_logo.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/desktop/app_icon.hpp"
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

// The app's mark (the menu's and the window's icon) in the look's primary
// colour, and the word mark beside it in the look's text colour. The image
// is as wide as the word mark is in the font at hand, so no letter is cut
// off.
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
  drawAppMark(p, kImageHeight, QColor::fromRgba(c.primary), QColor::fromRgba(c.onPrimary));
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
  // Each look's image is drawn at its own first use: a run in one look
  // never draws (nor holds) the other's.
  if (scheme == ColorScheme::dark) {
    static const QImage dark = drawLogo(ColorScheme::dark);
    return dark;
  }
  static const QImage light = drawLogo(ColorScheme::light);
  return light;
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
