// The pictures of the diagnostics cards: a varied history entry with the
// use-as-MTU button, a line test that fell back to another server, and the
// two device lines, each in English and Romanian in both looks, drawn
// on a real X display (Xvfb). Saved in the folder QB_APP_SHOTS names and
// compared with the references in QB_DIAG_CARD_SHOT_REFS;
// QB_DIAG_CARD_SHOTS_UPDATE=1 writes the references instead
// (update_shots.sh). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "app/tests/diag_cards_qt/diag_card_fixtures.hpp"
#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/diagnostics/device_cards.hpp"
#include "app/ui/diagnostics/entry_card.hpp"
#include "app/ui/diagnostics/line_card.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

using CardMaker = std::function<void(const AppLocalizations&, QVBoxLayout*)>;

struct CardShot {
  const char* name;
  int width;
  CardMaker make;
};

const CardShot kCardShots[] = {
    {"entry", 480,
     [](const AppLocalizations& texts, QVBoxLayout* column) {
       column->addWidget(new EntryCard(texts, diagCardEntry(), diagCardServers(), [] {}));
     }},
    {"line", 480,
     [](const AppLocalizations& texts, QVBoxLayout* column) {
       column->addWidget(new LineCard(texts, diagCardLineTest()));
     }},
    {"device", 480,
     [](const AppLocalizations& texts, QVBoxLayout* column) {
       auto* state = new DiagnosticsDeviceState(texts, [](auto done) { done(diagCardCaps()); });
       column->addWidget(state);
       state->setStatus(diagCardConnected());
       auto* power = new DiagnosticsDevicePower(texts, [] {});
       power->setAutoTuning(true);
       power->setState(diagCardPower());
       column->addWidget(power);
     }},
};

void drawCard(const CardShot& shot, const AppLocalizations& texts, const std::string& file) {
  QWidget window;
  window.setObjectName(QStringLiteral("diagCardWindow"));
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(16, 16, 16, 16);
  shot.make(texts, column);
  column->addStretch(1);
  window.resize(shot.width, window.sizeHint().height());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The wrapped labels settle their height for the width they got.
  window.resize(shot.width, window.heightForWidth(shot.width) > 0 ? window.heightForWidth(shot.width)
                                                                  : window.sizeHint().height());
  QTest::qWait(100);
  checkWindowShot(window, file, "QB_DIAG_CARD_SHOT_REFS", "QB_DIAG_CARD_SHOTS_UPDATE",
                  "app/tests/diag_cards_qt/update_shots.sh");
}

struct CardLook {
  const char* name;
  const ThemeColors* colors;
};
const CardLook kCardLooks[] = {{"light", &kLightColors}, {"dark", &kDarkColors}};

TEST(DiagCardShots, EveryCardInBothLanguagesAndLooks) {
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  const qb::testing::TimeZoneScope utc("UTC0");
  for (const CardLook& look : kCardLooks) {
    AppTheme::applyColors(*look.colors);
    for (const char* language : {"en", "ro"}) {
      const AppLocalizations& texts = lookupAppLocalizations(language);
      for (const CardShot& shot : kCardShots) {
        SCOPED_TRACE(std::string(shot.name) + " " + language + " " + look.name);
        drawCard(shot, texts,
                 "diag-card-" + std::string(shot.name) + "-" + language + "-" + look.name + ".png");
      }
    }
  }
  AppTheme::applyColors(kLightColors);
}

}  // namespace
}  // namespace qb::app::testing
