#pragma once

// The product's logo at a given height ("brandLogo"): the dark look's image
// on a dark theme, the light one otherwise, swapped as soon as the look
// changes, scaled to fit without cropping, read as "Quillbarrow".
//
// The images are drawn here: each is made once at first use and named after
// its asset, so the logo stays sharp at every height. qb-app-icons writes the
// same images at those asset paths for the package.

#include <QImage>
#include <QString>
#include <QWidget>
#include <string_view>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

// "assets/brand/logo_dark.png" or "assets/brand/logo_light.png".
std::string_view brandLogoAsset(ColorScheme scheme);
// The image of that asset, drawn at its first use and kept.
const QImage& brandLogoImage(ColorScheme scheme);

class BrandLogo : public QWidget {
  Q_OBJECT

 public:
  // Heights in use: the login page 64, the main title bar 30, the tray
  // popover 24.
  explicit BrandLogo(int height, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  ColorScheme scheme() const noexcept { return _scheme; }
  QString assetPath() const { return QString::fromLatin1(brandLogoAsset(_scheme).data()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _follow();

  int _height;
  ColorScheme _scheme = ColorScheme::light;
};

}  // namespace qb::app
