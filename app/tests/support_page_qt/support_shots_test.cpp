// The pictures of the support page: the form while surveying and when
// ready, the upload's progress, the sent reference, a failure and a stored
// package, in both languages and looks, drawn on a real X display (Xvfb) and compared
// with the references in QB_SUPPORT_SHOT_REFS (update_shots.sh makes them
// anew). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "app/tests/main_screen/main_stage.hpp"
#include "app/tests/shot_check.hpp"
#include "app/tests/support_page_qt/support_stage.hpp"
#include "app/theme/app_theme.hpp"

namespace qb::app::testing {
namespace {

SupportUploadState supportShotState(SupportPhase phase) {
  SupportUploadState s;
  s.phase = phase;
  if (phase != SupportPhase::surveying) s.snapshot = supportStageSnapshot();
  if (phase == SupportPhase::uploading) s.progress = 0.42;
  if (phase == SupportPhase::sent) s.reference = "QB-7K2M9P4Q";
  if (phase == SupportPhase::failed) s.failure = SupportFailure::unavailable;
  if (phase == SupportPhase::unsent) {
    auto pending = std::make_shared<SupportPendingPackage>();
    pending->request.note = "  Drops every night after the laptop sleeps.  ";
    // 2026-12-19 21:40 UTC; the test runs in UTC.
    pending->createdAt = SupportPendingTime(std::chrono::seconds(1797716400));
    pending->items = {{"app", 48213}, {"helper", 1200000}, {"history", 900}};
    s.pending = pending;
  }
  return s;
}

struct SupportShot {
  const char* name;
  SupportPhase phase;
  bool ticked;
};
const SupportShot kSupportShots[] = {
    {"form-surveying", SupportPhase::surveying, false},
    {"form-ready", SupportPhase::ready, true},
    {"progress-uploading", SupportPhase::uploading, true},
    {"sent", SupportPhase::sent, true},
    {"failed", SupportPhase::failed, true},
    {"unsent", SupportPhase::unsent, false},
};

struct SupportLook {
  const char* name;
  const ThemeColors* colors;
};
const SupportLook kSupportLooks[] = {{"light", &kLightColors}, {"dark", &kDarkColors}};

TEST(SupportShots, EveryViewInBothLanguagesAndLooks) {
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  setenv("TZ", "UTC", 1);
  tzset();
  StillAnimations still;
  for (const auto& look : kSupportLooks)
    for (const char* language : {"en", "ro"})
      for (const auto& shot : kSupportShots) {
        AppTheme::applyColors(*look.colors);
        SCOPED_TRACE(std::string(shot.name) + " " + language + " " + look.name);
        QWidget window;
        window.setObjectName(QStringLiteral("mainWindow"));
        window.resize(480, 780);
        auto* page = new SupportUploadPage(SupportPageSource{}, language, &window);
        page->resize(window.size());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (shot.ticked) {
          page->model().setState(supportShotState(SupportPhase::ready));
          page->model().setConsent(true);
          page->model().setNote("Disconnects every few minutes on the office Wi-Fi.");
        }
        page->model().setState(supportShotState(shot.phase));
        QTest::qWait(50);
        // The form's buttons are at its end.
        // A slow build lays the page out later: follow the end until it
        // stays put (at most 2 s).
        if (shot.phase == SupportPhase::ready || shot.phase == SupportPhase::failed)
          if (auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("supportScroll"))) {
            QScrollBar* bar = scroll->verticalScrollBar();
            for (int i = 0, last = -1; i < 40 && (bar->maximum() == 0 || bar->maximum() != last); ++i) {
              last = bar->maximum();
              bar->setValue(last);
              QTest::qWait(50);
            }
            bar->setValue(bar->maximum());
          }
        still.step(100);
        QTest::qWait(100);
        checkWindowShot(
            window, "support-" + std::string(shot.name) + "-" + language + "-" + look.name + ".png",
            "QB_SUPPORT_SHOT_REFS", "QB_SUPPORT_SHOTS_UPDATE", "app/tests/support_page_qt/update_shots.sh");
      }
}

}  // namespace
}  // namespace qb::app::testing
