// qb-app-icons OUT_DIR: writes the app's icon into an icon theme's tree
// under OUT_DIR (scalable/apps/quillbarrow-app.svg and
// NxN/apps/quillbarrow-app.png for each installed size), for the package.

#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/desktop/app_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qb-app-icons OUT_DIR\n", stderr);
    return 2;
  }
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
  return 0;
}
