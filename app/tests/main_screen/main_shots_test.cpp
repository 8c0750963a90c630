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
#include <QTest>
#include <string>

#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/main/main_screen.hpp"

namespace qb::app::testing {
namespace {

void checkShot(QWidget& window, const std::string& name) {
  checkWindowShot(window, name, "QB_MAIN_SHOT_REFS", "QB_MAIN_SHOTS_UPDATE",
                  "app/tests/main_screen/update_shots.sh");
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
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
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
