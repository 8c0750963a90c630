// A text button stays readable on the page in either look, including after
// the look changes under it; the logo's word mark is never cut off.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/theme/app_theme.hpp"
#include "app/ui/kit/brand_logo.hpp"
#include "app/ui/kit/text_button.hpp"

namespace qb::app {
namespace {

double luminance(QColor c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any drawn pixel of the button has with the page.
double bestContrast(QWidget& window, QWidget& button, QColor page) {
  const QImage shot = window.grab(button.geometry()).toImage();
  double best = 1.0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) best = std::max(best, contrast(shot.pixelColor(x, y), page));
  return best;
}

TEST(TextButton, ReadableOnThePageInBothLooksAndAfterAChange) {
  const QPalette before = QApplication::palette();
  AppTheme::applyColors(kLightColors);
  QWidget window;
  window.resize(300, 80);
  auto* button = new QPushButton(QStringLiteral("Forgot password?"), &window);
  (new QVBoxLayout(&window))->addWidget(button);
  styleTextButton(button);
  window.show();
  QCoreApplication::processEvents();
  EXPECT_GE(bestContrast(window, *button, QColor::fromRgba(kLightColors.pageBackground)), 3.0);
  for (const ThemeColors* look : {&kDarkColors, &kLightColors}) {
    AppTheme::applyColors(*look);
    QCoreApplication::processEvents();
    EXPECT_GE(bestContrast(window, *button, QColor::fromRgba(look->pageBackground)), 3.0);
  }
  qApp->setStyleSheet({});
  QApplication::setPalette(before);
}

TEST(BrandLogoImage, TheWordMarkEndsBeforeTheRightEdge) {
  for (ColorScheme look : {ColorScheme::light, ColorScheme::dark}) {
    const QImage& image = brandLogoImage(look);
    for (int y = 0; y < image.height(); ++y) ASSERT_EQ(qAlpha(image.pixel(image.width() - 1, y)), 0) << y;
  }
}

}  // namespace
}  // namespace qb::app
