// qb-app-icons OUT_DIR [ASSET_DIR]: writes the app's icon into an icon
// theme's tree under OUT_DIR (scalable/apps/quillbarrow-app.svg and
// NxN/apps/quillbarrow-app.png for each installed size), and under ASSET_DIR
// the images the app draws for itself, each at the asset path it goes by
// (assets/tray/linux/tray_<state>_32.png, assets/brand/logo_<look>.png),
// for the package.

#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/desktop/app_icon.hpp"
#include "app/desktop/tray_icons.hpp"
#include "app/desktop/tray_presenter.hpp"
#include "app/ui/kit/brand_logo.hpp"

namespace {

// The image at ASSET_DIR's place for an asset path ("assets/..." beneath it).
bool writeAsset(const std::filesystem::path& root, std::string_view asset, const QImage& image) {
  const std::filesystem::path file = root / std::filesystem::path(asset).lexically_relative("assets");
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error || !image.save(QString::fromStdString(file.string()), "PNG")) {
    std::fprintf(stderr, "qb-app-icons: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: qb-app-icons OUT_DIR [ASSET_DIR]\n", stderr);
    return 2;
  }
  // The logo's word mark needs the fonts, never a display: a build has none.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const std::filesystem::path out(argv[1]);
  std::error_code error;
  std::filesystem::create_directories(out / "scalable" / "apps", error);
  std::ofstream svg(out / "scalable" / "apps" / "quillbarrow-app.svg", std::ios::binary | std::ios::trunc);
  svg << qb::app::appIconSvg();
  svg.close();
  if (error || !svg) {
    std::fputs("qb-app-icons: cannot write the scalable icon\n", stderr);
    return 1;
  }
  for (const int side : qb::app::kAppIconSizes) {
    const auto dir = out / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
    std::filesystem::create_directories(dir, error);
    const auto file = dir / "quillbarrow-app.png";
    if (error || !qb::app::appIconImage(side).save(QString::fromStdString(file.string()), "PNG")) {
      std::fprintf(stderr, "qb-app-icons: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  if (argc == 2) return 0;
  const std::filesystem::path assets(argv[2]);
  using qb::app::TrayIconState;
  for (const auto state : {TrayIconState::connected, TrayIconState::connecting, TrayIconState::disconnected})
    if (!writeAsset(assets, qb::app::TrayPresenter::iconAsset(state), qb::app::trayIconImage(state)))
      return 1;
  for (const auto scheme : {qb::app::ColorScheme::light, qb::app::ColorScheme::dark})
    if (!writeAsset(assets, qb::app::brandLogoAsset(scheme), qb::app::brandLogoImage(scheme))) return 1;
  return 0;
}
