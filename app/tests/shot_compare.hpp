#pragma once

// A page's picture against its stored reference: the window as drawn on the
// X display is saved whole in the folder QB_APP_SHOTS names and compared, at
// half size and smoothed, with the reference in the folder `refsVariable`
// names, within a small tolerance (font hinting, anti-aliasing); with
// `updateVariable` set to "1" the reference is written instead.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::app::testing {

inline const char* shotEnvFolder(const char* name) {
  const char* folder = std::getenv(name);
  return folder && *folder ? folder : nullptr;
}

// The share of pixels with a channel off by more than the tolerance; 1 for
// pictures of different sizes.
inline double shotChangedShare(const QImage& shot, const QImage& reference, int channelTolerance = 40) {
  if (shot.size() != reference.size() || shot.isNull()) return 1;
  const QImage a = shot.convertToFormat(QImage::Format_RGB32);
  const QImage b = reference.convertToFormat(QImage::Format_RGB32);
  qint64 changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int most = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                                 std::abs(qBlue(ra[x]) - qBlue(rb[x]))});
      if (most > channelTolerance) ++changed;
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(a.width()) * a.height());
}

inline void checkWindowShot(QWidget& window, const std::string& name, const char* refsVariable,
                            const char* updateVariable, double maxChanged = 0.004) {
  const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  const QString path =
      QString::fromUtf8(shotEnvFolder("QB_APP_SHOTS")) + QStringLiteral("/") + QString::fromStdString(name);
  ASSERT_TRUE(shot.save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
  const char* refs = shotEnvFolder(refsVariable);
  ASSERT_NE(refs, nullptr) << refsVariable << " names no folder";
  const QString refPath = QString::fromUtf8(refs) + QStringLiteral("/") + QString::fromStdString(name);
  const QImage half = shot.scaled(shot.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_RGB888);
  const char* update = std::getenv(updateVariable);
  if (update && std::string(update) == "1") {
    QDir().mkpath(QString::fromUtf8(refs));
    ASSERT_TRUE(half.save(refPath, "PNG", 9));
    return;
  }
  const QImage reference(refPath);
  ASSERT_FALSE(reference.isNull()) << "no reference " << refPath.toStdString();
  const double changed = shotChangedShare(half, reference);
  EXPECT_LE(changed, maxChanged) << name << ": " << changed * 100 << " % of the pixels differ";
}

}  // namespace qb::app::testing
