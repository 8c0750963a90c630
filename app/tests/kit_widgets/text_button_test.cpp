// A text button stays readable on the page in either look, including after
// the look changes under it; the logo's word mark is never cut off.

#include "app/ui/kit/text_button.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/theme/app_theme.hpp"
#include "app/ui/kit/brand_logo.hpp"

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

// The label's colour (the style sheet puts it in the palette) against the page.
double labelContrast(QPushButton& button, std::uint32_t page) {
  button.ensurePolished();
  return contrast(button.palette().color(QPalette::ButtonText), QColor::fromRgba(page));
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
  EXPECT_GE(labelContrast(*button, kLightColors.pageBackground), 3.0);
  for (const ThemeColors* look : {&kDarkColors, &kLightColors}) {
    AppTheme::applyColors(*look);
    QCoreApplication::processEvents();
    EXPECT_GE(labelContrast(*button, look->pageBackground), 3.0) << (look == &kDarkColors ? "dark" : "light");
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
