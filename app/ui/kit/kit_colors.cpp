#include "app/ui/kit/kit_colors.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

namespace qb::app {

ColorScheme schemeOfBackground(std::uint32_t argb) {
  const double r = (argb >> 16) & 0xFF;
  const double g = (argb >> 8) & 0xFF;
  const double b = argb & 0xFF;
  // Rec. 709 weights on the stored channels: enough to tell the two looks'
  // backgrounds (0xF4F6F8 and 0x0D1420) and any blend of them apart.
  const double lightness = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
  return lightness < 0.5 ? ColorScheme::dark : ColorScheme::light;
}

ColorScheme schemeOf(const QPalette& palette) {
  return schemeOfBackground(palette.color(QPalette::Window).rgba());
}

const ThemeColors& kitColors(const QPalette& palette) { return themeColors(schemeOf(palette)); }

ColorScheme appScheme() { return schemeOf(QGuiApplication::palette()); }

KitLook::KitLook() : QObject(QCoreApplication::instance()) {
  QCoreApplication::instance()->installEventFilter(this);
}

KitLook& KitLook::instance() {
  // Owned by the application object, so it goes with it.
  static KitLook* look = new KitLook;
  return *look;
}

bool KitLook::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    Q_EMIT changed();
  return QObject::eventFilter(watched, event);
}

QString cssColor(std::uint32_t argb) { return QColor::fromRgba(argb).name(QColor::HexArgb); }

}  // namespace qb::app
