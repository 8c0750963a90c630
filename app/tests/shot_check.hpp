#pragma once

// The picture check the screens' screenshot tests share: the window grabbed
// from the X display is saved as a PNG in the folder QB_APP_SHOTS names and
// compared, at half size, with its reference within a small tolerance; with
// the update flag set the reference is written instead.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::app::testing {

// The folder an environment variable names, or null when it is unset or
// empty.
inline const char* shotEnvFolder(const char* name) {
  const char* folder = std::getenv(name);
  return folder && *folder ? folder : nullptr;
}

inline bool shotFlagSet(const char* name) {
  const char* flag = std::getenv(name);
  return flag && std::string(flag) == "1";
}

// A channel that differs by more than this counts the pixel as changed; at
// most kShotMaxChanged of the pixels may change (font hinting,
// anti-aliasing).
inline constexpr int kShotChannelTolerance = 40;
inline constexpr double kShotMaxChanged = 0.004;

struct ShotDifference {
  bool sameSize = false;
  double changed = 1;
};

inline ShotDifference compareShots(const QImage& shot, const QImage& reference) {
  ShotDifference d;
  if (shot.size() != reference.size()) return d;
  d.sameSize = true;
  const QImage a = shot.convertToFormat(QImage::Format_RGB32);
  const QImage b = reference.convertToFormat(QImage::Format_RGB32);
  qint64 changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int dr = std::abs(qRed(ra[x]) - qRed(rb[x]));
      const int dg = std::abs(qGreen(ra[x]) - qGreen(rb[x]));
      const int db = std::abs(qBlue(ra[x]) - qBlue(rb[x]));
      if (std::max({dr, dg, db}) > kShotChannelTolerance) ++changed;
    }
  }
  d.changed = static_cast<double>(changed) / (static_cast<double>(a.width()) * a.height());
  return d;
}

// The picture as stored for comparison: half size, smoothed, so that the
// references stay small and a pixel's worth of hinting does not count.
inline QImage shotHalfSize(const QImage& image) {
  return image.scaled(image.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB888);
}

// `refsVar` names the references' folder, `updateVar` the flag that writes
// them; `script` is what makes them anew (for the failure's message).
inline void checkWindowShot(QWidget& window, const std::string& name, const char* refsVar,
                            const char* updateVar, const char* script) {
  const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  const QString path =
      QString::fromUtf8(shotEnvFolder("QB_APP_SHOTS")) + QStringLiteral("/") + QString::fromStdString(name);
  ASSERT_TRUE(shot.save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
  const char* refs = shotEnvFolder(refsVar);
  ASSERT_NE(refs, nullptr) << refsVar << " names no folder";
  const QString refPath = QString::fromUtf8(refs) + QStringLiteral("/") + QString::fromStdString(name);
  if (shotFlagSet(updateVar)) {
    QDir().mkpath(QString::fromUtf8(refs));
    ASSERT_TRUE(shotHalfSize(shot).save(refPath, "PNG", 9));
    return;
  }
  const QImage reference(refPath);
  ASSERT_FALSE(reference.isNull()) << "no reference " << refPath.toStdString() << " (" << script
                                   << " makes them)";
  const ShotDifference d = compareShots(shotHalfSize(shot), reference);
  EXPECT_TRUE(d.sameSize) << name;
  EXPECT_LE(d.changed, kShotMaxChanged) << name << ": " << d.changed * 100 << " % of the pixels differ";
}

}  // namespace qb::app::testing
