// The pictures of the popover panel: connected, disconnected, with the
// restricted-mode question and signed out, in both languages and both looks, drawn on a
// real X display (Xvfb) and saved as PNG files in the folder QB_APP_SHOTS
// names. Skipped without that folder (the offscreen run).

#include <gtest/gtest.h>

#include <QScreen>
#include <cstdio>
#include <cstdlib>

#include "app/tests/popover_qt/popover_fixture.hpp"
#include "app/theme/app_theme.hpp"

namespace qb::app::testing {
namespace {

const char* shotsFolder() {
  const char* folder = std::getenv("QB_APP_SHOTS");
  return folder && *folder ? folder : nullptr;
}

struct Look {
  const char* name;
  const ThemeColors* colors;
};
const Look kLooks[] = {{"light", &kLightColors}, {"dark", &kDarkColors}};

struct Shot {
  const char* name;
  ConnectionViewState view;
  bool loggedIn = true;
};

std::vector<Shot> shots() {
  ConnectionViewState connected = connectedView();
  // An hour and a bit ago, so the line reads the same on every run.
  connected.vpn.connectedSince = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - std::chrono::minutes(83));
  ConnectionViewState restricted = viewOf(statusOf(VpnState::disconnected));
  RestrictedOffer offer;
  offer.serversBlocked = true;
  restricted.offer = offer;
  return {{"connected", connected},
          {"disconnected", viewOf(statusOf(VpnState::disconnected))},
          {"restricted", restricted},
          {"signedout", viewOf(statusOf(VpnState::disconnected)), false}};
}

TEST(PopoverShots, EachStateInBothLanguagesAndLooks) {
  if (!shotsFolder()) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  for (const char* language : {"en", "ro"})
    for (const Look& look : kLooks)
      for (const Shot& shot : shots()) {
        AppTheme::applyColors(*look.colors);
        PanelCalls recorder;
        PopoverPanel panel(recorder.popoverCalls(), language);
        panel.setLoggedIn(shot.loggedIn);
        panel.setServer(ServerChoice::automatic);
        panel.setDirectory(std::make_shared<const ServerDirectory>(sampleDirectory()));
        panel.setViewState(snapshotOf(shot.view));
        panel.setSpeed(someSpeed());
        panel.resize(360, 560);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        QTest::qWait(400);  // the button's change of state is over
        const QString path = QString::fromUtf8(shotsFolder()) + QStringLiteral("/popover-%1-%2-%3.png")
                                                                    .arg(QString::fromLatin1(shot.name),
                                                                         QString::fromLatin1(language),
                                                                         QString::fromLatin1(look.name));
        ASSERT_TRUE(panel.screen()->grabWindow(panel.winId()).save(path));
        std::printf("screenshot: %s\n", path.toUtf8().constData());
      }
  AppTheme::applyColors(kLightColors);
}

}  // namespace
}  // namespace qb::app::testing
