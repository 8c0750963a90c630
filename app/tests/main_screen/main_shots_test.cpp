// The pictures of the main screen: disconnected, connecting (one frame of
// the pulse, held still), connected with the speed card, a failure with its
// note and action, the restricted-mode dialog, and connected in a wide
// window (two columns), in both languages and both looks, drawn on a real X
// display (Xvfb). Each is saved as a PNG in the folder QB_APP_SHOTS names
// and compared, at half size, with its reference in QB_MAIN_SHOT_REFS within
// a small tolerance; with QB_MAIN_SHOTS_UPDATE=1 the references are written
// instead (update_shots.sh). Skipped without a shots folder (the offscreen
// run).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/main/main_screen.hpp"

namespace qb::app::testing {
namespace {

const char* envFolder(const char* name) {
  const char* folder = std::getenv(name);
  return folder && *folder ? folder : nullptr;
}

bool updating() {
  const char* flag = std::getenv("QB_MAIN_SHOTS_UPDATE");
  return flag && std::string(flag) == "1";
}

// A channel that differs by more than this counts the pixel as changed; at
// most kMaxChanged of the pixels may change (font hinting, anti-aliasing).
constexpr int kChannelTolerance = 40;
constexpr double kMaxChanged = 0.004;

struct Difference {
  bool sameSize = false;
  double changed = 1;
};

Difference compare(const QImage& shot, const QImage& reference) {
  Difference d;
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
      if (std::max({dr, dg, db}) > kChannelTolerance) ++changed;
    }
  }
  d.changed = static_cast<double>(changed) / (static_cast<double>(a.width()) * a.height());
  return d;
}

// The picture as stored for comparison: half size, smoothed, so that the
// references stay small and a pixel's worth of hinting does not count.
QImage halfSize(const QImage& image) {
  return image.scaled(image.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB888);
}

void checkShot(QWidget& window, const std::string& name) {
  const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  const QString path =
      QString::fromUtf8(envFolder("QB_APP_SHOTS")) + QStringLiteral("/") + QString::fromStdString(name);
  ASSERT_TRUE(shot.save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
  const char* refs = envFolder("QB_MAIN_SHOT_REFS");
  ASSERT_NE(refs, nullptr) << "QB_MAIN_SHOT_REFS names no folder";
  const QString refPath = QString::fromUtf8(refs) + QStringLiteral("/") + QString::fromStdString(name);
  if (updating()) {
    QDir().mkpath(QString::fromUtf8(refs));
    ASSERT_TRUE(halfSize(shot).save(refPath, "PNG", 9));
    return;
  }
  const QImage reference(refPath);
  ASSERT_FALSE(reference.isNull()) << "no reference " << refPath.toStdString()
                                   << " (app/tests/main_screen/update_shots.sh makes them)";
  const Difference d = compare(halfSize(shot), reference);
  EXPECT_TRUE(d.sameSize) << name;
  EXPECT_LE(d.changed, kMaxChanged) << name << ": " << d.changed * 100 << " % of the pixels differ";
}

struct Look {
  const char* name;
  const ThemeColors* colors;
};
const Look kLooks[] = {{"light", &kLightColors}, {"dark", &kDarkColors}};

struct Shot {
  const char* name;
  ConnectionViewState (*view)();
  QSize window{440, 720};
};
const Shot kShots[] = {
    {"disconnected", signedIn},
    {"connecting", connecting},
    {"connected", connected},
    {"error", heldError},
    {"restricted", [] { return offered(); }},
    // The two columns of a wide window.
    {"wide-connected", connected, {1000, 600}},
};

// Each state on a screen of its own, as a signed-in user sees it in a
// window of 440 by 720 (or the shot's size); animations move only when
// told.
void drawState(const Shot& shot, const std::string& language, StillAnimations& still,
               const std::string& tail) {
  fake::Actions actions;
  QWidget window;
  window.setObjectName(QStringLiteral("mainWindow"));
  window.resize(shot.window);
  auto* screen = new MainScreen(actions, language, snapshot(signedIn()), {}, &window);
  screen->resize(window.size());
  screen->setClock([] { return kNow; });
  screen->setSpeed(std::make_shared<const SpeedView>(liveSpeed()));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  screen->setView(snapshot(shot.view()));
  // Animations begin in the next loop step; then the size and colour change
  // (300 ms) ends and the pulse, when it runs, is at a third of its round.
  QTest::qWait(50);
  still.step(150);
  still.step(317);
  QTest::qWait(100);
  checkShot(window, "main-" + std::string(shot.name) + tail);
}

TEST(MainShots, EveryStateInBothLanguagesAndLooks) {
  if (!envFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  StillAnimations still;
  for (const char* language : {"en", "ro"})
    for (const Look& look : kLooks) {
      AppTheme::applyColors(*look.colors);
      for (const Shot& shot : kShots) {
        SCOPED_TRACE(std::string(shot.name) + " " + language + " " + look.name);
        drawState(shot, language, still, "-" + std::string(language) + "-" + look.name + ".png");
      }
    }
  AppTheme::applyColors(kLightColors);
}

}  // namespace
}  // namespace qb::app::testing
