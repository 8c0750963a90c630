// The pictures of the performance card in manual mode: every capability
// known, an account with the WSS CDN lane, a capped MTU recommendation and
// settings that differ from the connected session's, in English and
// Romanian in both looks, drawn on a real X display (Xvfb). Saved in the
// folder QB_APP_SHOTS names and compared with the references in
// QB_PERF_SHOT_REFS; QB_PERF_SHOTS_UPDATE=1 writes the references instead
// (update_shots.sh). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <string>

#include "app/tests/perf_card/perf_card_stage.hpp"
#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"

namespace qb::app {
namespace {

constexpr int kPerfShotWidth = 560;
constexpr int kPerfShotHeight = 760;

PerformanceInputs perfShotInputs() {
  PerformanceInputs in = perfStageManual();
  in.account = perfFixtureCdnAccount();
  in.vpn = VpnState::connected;
  in.differs = true;
  in.settings.manualTransports = {"tcp", "udp"};
  in.settings.manualPorts = {443, 80, 992, 8888};
  in.settings.manualTuning.maxConnections = 4;
  return in;
}

void perfShotCheck(QWidget& window, const std::string& name) {
  qb::app::testing::checkWindowShot(window, name, "QB_PERF_SHOT_REFS", "QB_PERF_SHOTS_UPDATE",
                                    "app/tests/perf_card/update_shots.sh");
}

// The card scrolls in the settings page; the pictures show its top and its
// end in a window of the page's width.
void perfShoot(const char* language, const std::string& tail) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(&window);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* pageColumn = new QVBoxLayout(page);
  pageColumn->setContentsMargins(16, 16, 16, 16);
  auto* card = new PerformanceCard(page);
  pageColumn->addWidget(card);
  pageColumn->addStretch(1);
  area->setWidget(page);
  column->addWidget(area);
  card->setLanguage(language);
  card->show(perfShotInputs());
  window.resize(kPerfShotWidth, kPerfShotHeight);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(100);
  perfShotCheck(window, "perf-card-manual-top" + tail);
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  QTest::qWait(100);
  perfShotCheck(window, "perf-card-manual-end" + tail);
}

TEST(PerfCardShots, ManualModeInBothLanguagesAndLooks) {
  if (!qb::app::testing::shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  struct PerfLook {
    const char* name;
    const ThemeColors* colors;
  };
  for (const PerfLook& look : {PerfLook{"light", &kLightColors}, PerfLook{"dark", &kDarkColors}}) {
    AppTheme::applyColors(*look.colors);
    for (const char* language : {"en", "ro"}) {
      SCOPED_TRACE(std::string(language) + " " + look.name);
      perfShoot(language, "-" + std::string(language) + "-" + look.name + ".png");
    }
  }
  AppTheme::applyColors(kLightColors);
}

}  // namespace
}  // namespace qb::app
