// The pictures of the diagnostics page with a history of a dozen varied
// sessions and the last line test: one column at a body width of 839, two
// at 840 and three at 1200, disconnected, and connected at 840, in both
// languages, drawn on a real X display (Xvfb). Each is saved as a PNG in
// the folder QB_APP_SHOTS names and compared, at half size, with its
// reference in QB_DIAG_SHOT_REFS within a small tolerance; with
// QB_DIAG_SHOTS_UPDATE=1 the references are written instead
// (update_shots.sh). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <string>

#include "app/connection/line_test_controller.hpp"
#include "app/tests/diagnostics_page_qt/diag_page_fixtures.hpp"
#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/diagnostics/diagnostics_page.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

LineTestState diagShotLineTest() {
  LineTestState s;
  LineTestOutcome outcome;
  outcome.serverId = "buc-1";
  outcome.measuredServerId = "buc-1";
  outcome.result.downMbps = 212.4;
  outcome.result.upMbps = 48.9;
  outcome.result.latency = std::chrono::microseconds(14'700);
  s.outcome = outcome;
  s.at = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'760'000));
  s.targetLabel = "Romania 1";
  s.pathMtu = 1500;
  s.pathMtuMeasured = true;
  return s;
}

ConnectionViewState diagShotConnected() {
  auto view = diagPageView(VpnState::connected);
  SessionSizes sizes;
  sizes.state = SizesState::negotiated;
  sizes.tun = 1400;
  sizes.eUp = 1372;
  sizes.searches = 3;
  sizes.blackHoles = 0;
  view.vpn.sizes = sizes;
  CpuSampleV1 sample;
  sample.systemBusyFraction = 0.18;
  sample.thermalPressure = ThermalPressure::nominal;
  view.vpn.cpu = sample;
  AutoTestBudget budget;
  budget.dailyBytes = 64LL * 1024 * 1024;
  budget.reason = AutoBudgetReason::scaled;
  view.autoBudget = budget;
  view.mtuRetest = MtuRetest{MtuRetestKind::measured, 1372};
  return view;
}

struct DiagShot {
  const char* name;
  int body;
  bool connected;
};
const DiagShot kDiagShots[] = {
    {"narrow-839", 839, false},
    {"wide-840", 840, false},
    {"wide-1200", 1200, false},
    {"connected-840", 840, true},
};

void drawDiagShot(const DiagShot& shot, const std::string& language) {
  DiagPageActions actions;
  QWidget window;
  window.setObjectName(QStringLiteral("diagWindow"));
  auto* page = new DiagnosticsPage(actions, {}, language, &window);
  page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(diagPageHistory()));
  page->setViewState(shot.connected ? diagShotConnected() : diagPageView(VpnState::disconnected));
  if (!shot.connected) page->setLineTest(diagShotLineTest());
  DiagnosticsFacts facts;
  DevicePowerV1 reading;
  reading.hasBattery = false;
  reading.onMains = true;
  reading.profile = PowerProfile::balanced;
  reading.caps = {true, true, true};
  facts.power.reading = reading;
  page->setFacts(facts);
  window.resize(shot.body + 60, 780);
  page->resize(window.size());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  diagSizeBodyTo(window, *page, shot.body, 780);
  QTest::qWait(150);
  ASSERT_EQ(page->layout().contentWidth, diagLayoutFor(shot.body).contentWidth);
  checkWindowShot(window, "diagnostics-" + std::string(shot.name) + "-" + language + ".png",
                  "QB_DIAG_SHOT_REFS", "QB_DIAG_SHOTS_UPDATE",
                  "app/tests/diagnostics_page_qt/update_shots.sh");
}

TEST(DiagShots, ThreeWidthsInBothLanguages) {
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  const qb::testing::TimeZoneScope utc("UTC0");
  AppTheme::applyColors(kLightColors);
  for (const char* language : {"en", "ro"})
    for (const DiagShot& shot : kDiagShots) {
      SCOPED_TRACE(std::string(shot.name) + " " + language);
      drawDiagShot(shot, language);
    }
}

}  // namespace
}  // namespace qb::app::testing
