#pragma once

// The product's logo at a given height ("brandLogo"): the dark look's image
// on a dark theme, the light one otherwise, swapped as soon as the look
// changes, scaled to fit without cropping, read as "Quillbarrow".
//
// The images are drawn here, named after their assets, so the logo stays
// sharp at every height; a logo keeps only its picture at the size shown.
// qb-app-icons writes the same images at those asset paths for the package.

#include <QImage>
#include <QString>
#include <QWidget>
#include <string_view>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

// "assets/brand/logo_dark.png" or "assets/brand/logo_light.png".
std::string_view brandLogoAsset(ColorScheme scheme);
// The image of that asset (both looks' are brandLogoSize()), drawn anew on
// each call.
QImage brandLogoImage(ColorScheme scheme);
QSize brandLogoSize();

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
  QRectF _target() const;

  int _height;
  ColorScheme _scheme = ColorScheme::light;
  // The logo as last painted, in the box of the widget it covers.
  QImage _shown;
  ColorScheme _shownScheme = ColorScheme::light;
  QRect _shownBox;
};

}  // namespace qb::app
