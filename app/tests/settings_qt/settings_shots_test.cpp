// The pictures of the settings page at 839 wide (one list) and 1200 wide
// (two columns), in English and Romanian, its top and its end, with an
// account that has an update, measured latencies and a proxy in use, drawn
// on a real X display (Xvfb). Saved in the folder QB_APP_SHOTS names and
// compared with the references in QB_SETTINGS_SHOT_REFS;
// QB_SETTINGS_SHOTS_UPDATE=1 writes the references instead
// (update_shots.sh). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <string>

#include "app/tests/settings_qt/settings_stage.hpp"
#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/settings/settings_page.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

constexpr int kSettingsShotHeight = 800;

ConnectionViewState settingsShotView() {
  ConnectionViewState view;
  AccountInfo account;
  account.status = AccountStatus::active;
  account.sessions = 2;
  account.expirationRaw = "Mar 7 2027";
  account.expiration = AccountInfo::parseExpiration("Mar 7 2027");
  account.updateAvailable = true;
  account.updateUrl = "https://example.org/download";
  account.checkedAt = AccountInfo::Time(std::chrono::seconds(1788000000));
  view.account = account;
  view.accountStale = false;
  view.latencies = {{"buc-1", std::chrono::milliseconds(18)}, {"buc-2", std::nullopt}};
  return view;
}

void settingsShoot(const char* language, int width) {
  SettingsStage stage(language);
  ViewStateBridge views;
  MainFeed mainFeed;
  stage.root->setMainSources(&views, &mainFeed, {});
  views.publish(settingsShotView());
  ProxyLaneState lane;
  lane.active = ActiveProxy{"proxy.lan:8080", "system", false};
  mainFeed.publishProxyLane(lane);
  SettingsFacts facts;
  facts.settings.killSwitch = true;
  facts.settings.server = ServerChoice::buc1;
  facts.capsKnown = true;
  stage.feed.publish(facts);
  QApplication::processEvents();
  // The "Start at login" row as the app shows it, over a folder of the
  // test's own (left empty: the switch off).
  static const qb::testing::TempDir autostartHome("qb-settings-shots");
  stage.root->setAutostartDir(std::filesystem::path(autostartHome.path()) / "autostart");
  stage.root->openSettings();
  stage.window.resize(width, kSettingsShotHeight);
  stage.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&stage.window));
  QTest::qWait(150);
  const std::string tail = "-" + std::to_string(width) + "-" + language + ".png";
  auto check = [&](const std::string& name) {
    checkWindowShot(stage.window, name + tail, "QB_SETTINGS_SHOT_REFS", "QB_SETTINGS_SHOTS_UPDATE",
                    "app/tests/settings_qt/update_shots.sh");
  };
  check("settings-top");
  auto* scroll = stage.root->settingsPage()->findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QTest::qWait(100);
  check("settings-end");
}

TEST(SettingsShots, BothWidthsInBothLanguages) {
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  AppTheme::applyColors(kLightColors);
  for (int width : {839, 1200}) {
    for (const char* language : {"en", "ro"}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
      settingsShoot(language, width);
    }
  }
}

}  // namespace
}  // namespace qb::app::testing
