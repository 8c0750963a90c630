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

// The word mark's width in the font at hand: the ink of a bold last letter
// can reach past its advance.
int wordmarkWidth(const QString& word) {
  const QFontMetrics metrics(wordmarkFont());
  return std::max(metrics.horizontalAdvance(word), metrics.boundingRect(word).right() + 1);
}

const QString& wordmark() {
  static const QString word = QStringLiteral("Quillbarrow");
  return word;
}

}  // namespace

std::string_view brandLogoAsset(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? "assets/brand/logo_dark.png" : "assets/brand/logo_light.png";
}

QSize brandLogoSize() {
  // Both looks' images have the same size; the font does not change while
  // the app runs.
  static const QSize size(kWordmarkLeft + wordmarkWidth(wordmark()) + kWordmarkMargin, kImageHeight);
  return size;
}

// The app's mark (the menu's and the window's icon) in the look's primary
// colour, and the word mark beside it in the look's text colour. The image
// is as wide as the word mark is in the font at hand, so no letter is cut
// off.
QImage brandLogoImage(ColorScheme scheme) {
  const ThemeColors& c = themeColors(scheme);
  const QSize size = brandLogoSize();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  drawAppMark(p, kImageHeight, QColor::fromRgba(c.primary), QColor::fromRgba(c.onPrimary));
  p.setFont(wordmarkFont());
  p.setPen(QColor::fromRgba(c.onSurface));
  p.drawText(QRectF(kWordmarkLeft, 0, size.width() - kWordmarkLeft, kImageHeight),
             Qt::AlignVCenter | Qt::AlignLeft, wordmark());
  return image;
}

BrandLogo::BrandLogo(int height, QWidget* parent) : QWidget(parent), _height(height) {
  setObjectName(QStringLiteral("brandLogo"));
  setAccessibleName(QStringLiteral("Quillbarrow"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setMinimumHeight(height);
  _follow();
}

QSize BrandLogo::sizeHint() const {
  const QSize image = brandLogoSize();
  return {_height * image.width() / image.height(), _height};
}

QRectF BrandLogo::_target() const {
  const QSizeF size = QSizeF(brandLogoSize()).scaled(QSizeF(width(), _height), Qt::KeepAspectRatio);
  return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void BrandLogo::paintEvent(QPaintEvent*) {
  // The full-size image scaled into the widget, drawn once per look, size
  // and pixel ratio and kept at the size shown: the full-size image (about
  // 0.3 MB) is not kept. Drawn onto a transparent picture first, a pixel
  // comes out as it would drawn straight onto the widget.
  const QRectF target = _target();
  const QRect box = target.toAlignedRect();
  const qreal ratio = devicePixelRatioF();
  if (_shown.isNull() || _shownScheme != _scheme || _shownBox != box || _shown.devicePixelRatio() != ratio) {
    QImage shown((QSizeF(box.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    shown.setDevicePixelRatio(ratio);
    shown.fill(Qt::transparent);
    QPainter p(&shown);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(-box.topLeft());
    p.drawImage(target, brandLogoImage(_scheme));
    p.end();
    _shown = std::move(shown);
    _shownScheme = _scheme;
    _shownBox = box;
  }
  QPainter p(this);
  p.drawImage(box.topLeft(), _shown);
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
