// The settings page on Qt's offscreen platform, pushed by a root view over
// recorded actions: what opening asks, the rows' changes, the sign-out that
// waits for its answer, the live language, the account rows and a settings
// file edited by hand.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/tests/settings_qt/settings_stage.hpp"
#include "app/ui/kit/switch_button.hpp"
#include "app/ui/settings/settings_page.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

int settingsQtCount(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

QString settingsQtLine(QWidget* page, const char* key) {
  auto* label = page->findChild<QLabel*>(QString::fromLatin1(key));
  return label && label->isVisibleTo(page) ? label->text() : QString();
}

// A radio button takes a click on its mark and text only: near its left end.
void settingsQtClick(QWidget* control) {
  QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
}

QString settingsQtRowTitle(QWidget* page, const char* key) {
  auto* row = page->findChild<QWidget*>(QString::fromLatin1(key));
  auto* title = row ? row->findChild<QLabel*>(QStringLiteral("rowTitle")) : nullptr;
  return title ? title->text() : QString();
}

TEST(SettingsPageQt, OpeningMeasuresThenChecksTheAccount) {
  SettingsStage stage;
  stage.window.show();
  Q_EMIT stage.root->settingsRequested();
  ASSERT_NE(stage.root->settingsPage(), nullptr);
  EXPECT_EQ(stage.root->pageCount(), 2);
  const auto& calls = stage.actions.calls;
  const auto latencies = std::find(calls.begin(), calls.end(), "measureLatencies");
  ASSERT_NE(latencies, calls.end());
  EXPECT_NE(std::find(latencies, calls.end(), "refreshAccount"), calls.end())
      << "the account after the latencies";
  // A second request while open pushes no second page.
  Q_EMIT stage.root->settingsRequested();
  EXPECT_EQ(stage.root->pageCount(), 2);
}

TEST(SettingsPageQt, SignedOutOpensNothing) {
  SettingsStage stage("en", false);
  stage.root->openSettings();
  EXPECT_EQ(stage.root->settingsPage(), nullptr);
  EXPECT_EQ(stage.root->pageCount(), 1);
}

TEST(SettingsPageQt, SignOutWaitsForLogoutAndAFailureStays) {
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  ASSERT_NE(page, nullptr);
  auto* row = page->findChild<QWidget*>(QStringLiteral("logOutRow"));
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_EQ(stage.settings.logouts.size(), 1u);
  EXPECT_EQ(stage.root->pageCount(), 2) << "nothing before the answer";
  EXPECT_FALSE(row->isEnabled());
  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_EQ(stage.settings.logouts.size(), 1u) << "one sign-out at a time";

  fake::answer(stage.settings.logouts, false);
  EXPECT_EQ(stage.root->pageCount(), 2);
  EXPECT_EQ(stage.root->settingsPage(), page);
  EXPECT_TRUE(row->isEnabled());
  EXPECT_EQ(settingsQtCount(stage.actions.calls, "loggedIn false"), 0);

  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_EQ(stage.settings.logouts.size(), 1u);
  fake::answer(stage.settings.logouts, true);
  EXPECT_EQ(stage.root->pageCount(), 1);
  EXPECT_NE(stage.root->loginPage(), nullptr);
  EXPECT_EQ(settingsQtCount(stage.actions.calls, "loggedIn false"), 1) << "the tray's quick panel goes";
}

TEST(SettingsPageQt, SwitchesAndChoicesHandTheirChangeOn) {
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  struct Case {
    const char* key;
    std::function<void(AppSettings&)> expected;
  };
  const Case cases[] = {
      {"killSwitch", [](AppSettings& s) { s.killSwitch = true; }},
      {"publicDns", [](AppSettings& s) { s.publicDns = true; }},
      {"proxyFallbackDirect", [](AppSettings& s) { s.proxyFallbackDirect = false; }},
      {"autoConnect", [](AppSettings& s) { s.autoConnect = true; }},
      {"server-buc2", [](AppSettings& s) { s.server = ServerChoice::buc2; }},
      {"language-en", [](AppSettings& s) { s.localeCode = "en"; }},
  };
  for (const auto& c : cases) {
    auto* control = page->findChild<QAbstractButton*>(QString::fromLatin1(c.key));
    ASSERT_NE(control, nullptr) << c.key;
    const std::size_t before = stage.settings.changes.size();
    settingsQtClick(control);
    ASSERT_EQ(stage.settings.changes.size(), before + 1) << c.key;
    const AppSettings start = stage.feed.facts().settings;
    AppSettings expected = start;
    c.expected(expected);
    EXPECT_EQ(stage.settings.changes.back()(start), expected) << c.key;
  }
  // The page shows what the core publishes, not what was clicked.
  stage.settings.changes.push_back(settingsSwitchChange(SettingsSwitch::killSwitch, true));
  stage.applyLastChange();
  QApplication::processEvents();
  EXPECT_TRUE(page->findChild<Switch*>(QStringLiteral("killSwitch"))->isChecked());
}

TEST(SettingsPageQt, TheLanguageChoiceRetranslatesLive) {
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  ASSERT_EQ(settingsQtRowTitle(page, "logOutRow"), QStringLiteral("Log out"));
  settingsQtClick(page->findChild<QRadioButton*>(QStringLiteral("language-ro")));
  stage.applyLastChange();
  QApplication::processEvents();
  // The app follows the stored code, as start-up does.
  const auto& settings = stage.feed.facts().settings;
  EXPECT_EQ(settings.localeCode, "ro");
  stage.root->setLanguage(std::string(resolveAppLanguage(settings.localeCode, std::string("en_US"))));
  EXPECT_EQ(settingsQtRowTitle(page, "logOutRow"), QString::fromUtf8("Deconectare cont"));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("settingsTitle"))->text(), QString::fromUtf8("Setări"));
  EXPECT_TRUE(page->findChild<QRadioButton*>(QStringLiteral("language-ro"))->isChecked());

  // "System" clears the code; the system's language is English here.
  settingsQtClick(page->findChild<QRadioButton*>(QStringLiteral("language-system")));
  stage.applyLastChange();
  QApplication::processEvents();
  EXPECT_FALSE(stage.feed.facts().settings.localeCode.has_value());
  stage.root->setLanguage(
      std::string(resolveAppLanguage(stage.feed.facts().settings.localeCode, std::string("en_US"))));
  EXPECT_EQ(settingsQtRowTitle(page, "logOutRow"), QStringLiteral("Log out"));
}

TEST(SettingsPageQt, AccountRowsOnlyWithTheAccount) {
  SettingsStage stage;
  ViewStateBridge views;
  MainFeed mainFeed;
  stage.root->setMainSources(&views, &mainFeed, [&](const std::string& uri) {
    stage.opened.push_back("opener " + uri);
    return true;
  });
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  auto* banner = page->findChild<QWidget*>(QStringLiteral("accountBanner"));
  auto* update = page->findChild<QWidget*>(QStringLiteral("updateRow"));
  EXPECT_FALSE(banner->isVisibleTo(page));
  EXPECT_FALSE(update->isVisibleTo(page));
  EXPECT_TRUE(settingsQtLine(page, "openSessions").isEmpty());
  EXPECT_TRUE(settingsQtLine(page, "aboutLastChecked").isEmpty());
  EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("deleteAccountRow"))->isVisibleTo(page));
  EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("logOutRow"))->isVisibleTo(page));

  ConnectionViewState view;
  AccountInfo account;
  account.status = AccountStatus::active;
  account.sessions = 2;
  account.updateAvailable = true;
  account.updateUrl = "https://example.org/download";
  view.account = account;
  view.accountStale = false;
  view.latencies = {{"buc-1", std::chrono::milliseconds(12)}, {"buc-2", std::nullopt}};
  views.publish(view);
  QApplication::processEvents();
  EXPECT_TRUE(banner->isVisibleTo(page));
  EXPECT_EQ(settingsQtLine(page, "openSessions"), QStringLiteral("Open sessions: 2"));
  EXPECT_TRUE(settingsQtLine(page, "aboutLastChecked").startsWith(QStringLiteral("Last checked ")));
  EXPECT_EQ(settingsQtLine(page, "serverLine-buc1"), QStringLiteral("12 ms"));
  EXPECT_EQ(settingsQtLine(page, "serverLine-buc2"), QStringLiteral("unreachable"));
  ASSERT_TRUE(update->isVisibleTo(page));
  QTest::mouseClick(update, Qt::LeftButton);
  EXPECT_EQ(stage.opened, std::vector<std::string>{"opener https://example.org/download"});
}

TEST(SettingsPageQt, ProxyRowFollowsTheStoredProxyThenTheLane) {
  SettingsStage stage;
  ViewStateBridge views;
  MainFeed mainFeed;
  stage.root->setMainSources(&views, &mainFeed, {});
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  auto subtitle = [page] {
    return page->findChild<QWidget*>(QStringLiteral("proxyRow"))
        ->findChild<QLabel*>(QStringLiteral("rowSubtitle"))
        ->text();
  };
  EXPECT_EQ(subtitle(), QStringLiteral("Only needed if your network requires an HTTP proxy."));
  ProxyLaneState lane;
  lane.active = ActiveProxy{"proxy.lan:8080", "system", false};
  mainFeed.publishProxyLane(lane);
  QApplication::processEvents();
  EXPECT_EQ(subtitle(), QStringLiteral("Auto-detected: proxy.lan:8080 (system)"));
  SettingsFacts facts;
  facts.settings.proxyHostPort = "10.0.0.1:3128";
  stage.feed.publish(facts);
  QApplication::processEvents();
  EXPECT_EQ(subtitle(), QStringLiteral("10.0.0.1:3128"));
}

TEST(SettingsPageQt, TwoColumnsOnAWideWindowOneListOnANarrowOne) {
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  stage.window.resize(1200, 800);
  QApplication::processEvents();
  EXPECT_TRUE(page->wide());
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("settings-wide")), nullptr);
  stage.window.resize(700, 800);
  QApplication::processEvents();
  EXPECT_FALSE(page->wide());
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("settings-list")), nullptr);
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("settings-wide")), nullptr);
}

// A file edited by hand: unknown ports, a 50-entry port list and MTU 99999.
// The store's lenient reads decide; the page draws what they give.
TEST(SettingsPageQt, AHandEditedSettingsFileDrawsWithoutHarm) {
  qb::testing::TempDir dir("settings-page");
  const std::string path = dir.path() + "/preferences.json";
  std::string ports;
  for (int i = 0; i < 50; ++i) ports += std::string(i ? "," : "") + "\"" + std::to_string(60000 + i) + "\"";
  std::ofstream(path) << R"({"autoTuning": false, "manualPorts": [)" << ports
                      << R"(,"1","x","443"], "manualPortsKnown": ["7", "-1"], )"
                      << R"("manualTuning": "{\"mtu\": 99999}", "manualMtuSet": true, "server": "buc9"})";
  SettingsStore store(FilePreferences::open(path), path);
  const AppSettings loaded = store.load();
  for (int port : loaded.manualPorts)
    EXPECT_NE(std::find(std::begin(kAllPorts), std::end(kAllPorts), port), std::end(kAllPorts)) << port;
  EXPECT_LE(loaded.manualPorts.size(), std::size(kAllPorts));
  EXPECT_EQ(loaded.server, ServerChoice::automatic);

  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsFacts facts;
  facts.settings = loaded;
  facts.capsKnown = true;
  stage.feed.publish(facts);
  QApplication::processEvents();
  SettingsPage* page = stage.root->settingsPage();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->findChild<QRadioButton*>(QStringLiteral("server-automatic"))->isChecked());
}

}  // namespace
}  // namespace qb::app::testing
