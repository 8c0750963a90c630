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

#include "app/about/licenses.hpp"
#include "app/tests/settings_qt/settings_stage.hpp"
#include "app/ui/kit/switch_button.hpp"
#include "app/ui/settings/settings_page.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

// Matches whole strings, so "loggedIn false" is not counted for a search of "loggedIn true". The
// cast lets callers compare with plain int literals.
int settingsQtCount(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The visible text of the label with this object name. A missing label and a hidden one both give
// an empty string, so an isEmpty() check cannot tell them apart. isVisibleTo(page) asks about the
// label relative to the page, which works even when the window itself was never shown.
QString settingsQtLine(QWidget* page, const char* key) {
  auto* label = page->findChild<QLabel*>(QString::fromLatin1(key));
  return label && label->isVisibleTo(page) ? label->text() : QString();
}

// A radio button takes a click on its mark and text only: near its left end.
void settingsQtClick(QWidget* control) {
  // Reads the control's height, so the control must have been found: a null pointer crashes here
  // instead of failing an expectation.
  QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
}

// Looks up the row first and its title inside it, because "rowTitle" is a name to be searched
// within one row, not across the page. A missing row or title gives an empty string, which then
// fails the caller's comparison.
QString settingsQtRowTitle(QWidget* page, const char* key) {
  auto* row = page->findChild<QWidget*>(QString::fromLatin1(key));
  auto* title = row ? row->findChild<QLabel*>(QStringLiteral("rowTitle")) : nullptr;
  return title ? title->text() : QString();
}

// Opens the page through the root's signal, where the other tests call openSettings() directly, so
// the connection behind the signal is covered too.
TEST(SettingsPageQt, OpeningMeasuresThenChecksTheAccount) {
  SettingsStage stage;
  stage.window.show();
  Q_EMIT stage.root->settingsRequested();
  ASSERT_NE(stage.root->settingsPage(), nullptr);
  EXPECT_EQ(stage.root->pageCount(), 2);
  // The page actions and the settings actions write to this one list, which is what makes the
  // order between a settings call and an account call visible.
  const auto& calls = stage.actions.calls;
  const auto latencies = std::find(calls.begin(), calls.end(), "measureLatencies");
  ASSERT_NE(latencies, calls.end());
  // The search starts at the latencies' entry, so a refreshAccount recorded only before it would
  // not count.
  EXPECT_NE(std::find(latencies, calls.end(), "refreshAccount"), calls.end())
      << "the account after the latencies";
  // A second request while open pushes no second page.
  Q_EMIT stage.root->settingsRequested();
  EXPECT_EQ(stage.root->pageCount(), 2);
  QTest::mouseClick(stage.root->settingsPage()->findChild<QWidget*>(QStringLiteral("pageBack")),
                    Qt::LeftButton);
  EXPECT_EQ(stage.root->pageCount(), 1);
  EXPECT_NE(stage.root->mainScreen(), nullptr);
}

// With loggedIn false the request is ignored: no settings page is made and the stack keeps its
// single page.
TEST(SettingsPageQt, SignedOutOpensNothing) {
  SettingsStage stage("en", false);
  stage.root->openSettings();
  EXPECT_EQ(stage.root->settingsPage(), nullptr);
  EXPECT_EQ(stage.root->pageCount(), 1);
}

// The recorded logout keeps its callback in a queue, so the sign-out stays pending until the test
// answers it. That allows three states to be checked in turn: waiting, refused, and accepted.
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
  QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("pageBack")), Qt::LeftButton);
  // Lets any queued removal of the page run first; otherwise the check below could pass merely
  // because the removal had not happened yet.
  QApplication::processEvents();
  EXPECT_EQ(stage.root->settingsPage(), page) << "no way back while it runs";

  // A refusal must undo the waiting state completely: the same page stays, the row can be clicked
  // again, and nobody is told of a sign-out.
  fake::answer(stage.settings.logouts, false);
  EXPECT_EQ(stage.root->pageCount(), 2);
  EXPECT_EQ(stage.root->settingsPage(), page);
  EXPECT_TRUE(row->isEnabled());
  EXPECT_EQ(settingsQtCount(stage.actions.calls, "loggedIn false"), 0);

  QTest::mouseClick(row, Qt::LeftButton);
  // One and not two: the refused callback has left the queue and the second attempt has put in its
  // own.
  ASSERT_EQ(stage.settings.logouts.size(), 1u);
  // After this answer the settings page is off the stack, so page and row must not be used any
  // more.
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
  // A control's object name and the edit its click should amount to, written as a mutation of a
  // settings copy.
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
    // The recorded changes are not cleared between cases, so each click is measured against the
    // count just before it: exactly one more, neither none nor two.
    const std::size_t before = stage.settings.changes.size();
    settingsQtClick(control);
    ASSERT_EQ(stage.settings.changes.size(), before + 1) << c.key;
    // The clicks are only recorded, not applied, so the feed's settings are the same starting
    // point for every case.
    const AppSettings start = stage.feed.facts().settings;
    AppSettings expected = start;
    c.expected(expected);
    // A change is a function from settings to settings, so it is judged by running it on the start
    // value. The whole struct is compared: a killSwitch click that also altered the server would
    // fail.
    EXPECT_EQ(stage.settings.changes.back()(start), expected) << c.key;
  }
  // The page shows what the core publishes, not what was clicked.
  stage.settings.changes.push_back(settingsSwitchChange(SettingsSwitch::killSwitch, true));
  // Applies only the last entry, the killSwitch change pushed by hand above; the six clicked
  // changes before it never reach the feed.
  stage.applyLastChange();
  QApplication::processEvents();
  EXPECT_TRUE(page->findChild<Switch*>(QStringLiteral("killSwitch"))->isChecked());
}

// The click only records a change. The test then plays the rest of the app: applyLastChange()
// publishes the new settings, and setLanguage() is called with the language resolved from them.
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
  // The stored "ro" wins over the system's "en_US".
  stage.root->setLanguage(std::string(resolveAppLanguage(settings.localeCode, std::string("en_US"))));
  // Read through the page pointer taken before the change, so the open page itself was
  // retranslated, not replaced by a new one.
  EXPECT_EQ(settingsQtRowTitle(page, "logOutRow"), QString::fromUtf8("Deconectare cont"));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("settingsTitle"))->text(), QString::fromUtf8("Setări"));
  EXPECT_TRUE(page->findChild<QRadioButton*>(QStringLiteral("language-ro"))->isChecked());

  // "System" clears the code; the system's language is English here.
  settingsQtClick(page->findChild<QRadioButton*>(QStringLiteral("language-system")));
  stage.applyLastChange();
  QApplication::processEvents();
  // The "System" choice is the absence of a code, not an empty or special one.
  EXPECT_FALSE(stage.feed.facts().settings.localeCode.has_value());
  // With no stored code the resolver falls back to the system locale, so "en_US" brings the
  // English title back.
  stage.root->setLanguage(
      std::string(resolveAppLanguage(stage.feed.facts().settings.localeCode, std::string("en_US"))));
  EXPECT_EQ(settingsQtRowTitle(page, "logOutRow"), QStringLiteral("Log out"));
}

TEST(SettingsPageQt, AccountRowsOnlyWithTheAccount) {
  SettingsStage stage;
  ViewStateBridge views;
  MainFeed mainFeed;
  stage.root->setMainSources(&views, &mainFeed, [&](const std::string& uri) {
    // The prefix tells this opener apart from the stage's own launcher, which records the bare
    // address in the same list.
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
  // Signing out and deleting the account do not depend on the account's details, so these rows
  // show before any have arrived.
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
  // An entry without a value means the server was measured and gave no time: buc-1 reads "12 ms"
  // and buc-2 reads "unreachable".
  view.latencies = {{"buc-1", std::chrono::milliseconds(12)}, {"buc-2", std::nullopt}};
  views.publish(view);
  QApplication::processEvents();
  EXPECT_TRUE(banner->isVisibleTo(page));
  EXPECT_EQ(settingsQtLine(page, "openSessions"), QStringLiteral("Open sessions: 2"));
  // Only the start is compared, as this account sets no checkedAt and the rest of the text is not
  // pinned.
  EXPECT_TRUE(settingsQtLine(page, "aboutLastChecked").startsWith(QStringLiteral("Last checked ")));
  EXPECT_EQ(settingsQtLine(page, "serverLine-buc1"), QStringLiteral("12 ms"));
  EXPECT_EQ(settingsQtLine(page, "serverLine-buc2"), QStringLiteral("unreachable"));
  ASSERT_TRUE(update->isVisibleTo(page));
  QTest::mouseClick(update, Qt::LeftButton);
  // Exactly one entry, with the prefix: the update link went through the main sources' opener and
  // not through the launcher as well.
  EXPECT_EQ(stage.opened, std::vector<std::string>{"opener https://example.org/download"});
}

// The subtitle has three sources in order of precedence: the proxy stored in the settings, then
// the one the lane has in use, then a plain hint. The window is never shown, since the label's
// text can be read without it.
TEST(SettingsPageQt, ProxyRowFollowsTheStoredProxyThenTheLane) {
  SettingsStage stage;
  ViewStateBridge views;
  MainFeed mainFeed;
  stage.root->setMainSources(&views, &mainFeed, {});
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  // Finds the label anew on each call, so it also holds if the row is rebuilt between two
  // publishes.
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
  // The lane's proxy is still active here, so the stored address showing up proves that it takes
  // precedence.
  SettingsFacts facts;
  facts.settings.proxyHostPort = "10.0.0.1:3128";
  stage.feed.publish(facts);
  QApplication::processEvents();
  EXPECT_EQ(subtitle(), QStringLiteral("10.0.0.1:3128"));
}

TEST(SettingsPageQt, TheLicencePageListsTheRegisteredNoticesAndQts) {
  // The registry outlives a single test, so it is filled only when empty; registering again could
  // list the notices twice.
  if (appLicenses().entries().empty()) registerLicenses(appLicenses());
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  QTest::mouseClick(stage.root->settingsPage()->findChild<QWidget*>(QStringLiteral("licensesRow")),
                    Qt::LeftButton);
  // The main screen, the settings and the licences on top.
  ASSERT_EQ(stage.root->pageCount(), 3);
  auto* page = stage.root->findChild<LicensesPage*>();
  ASSERT_NE(page, nullptr);
  // One widget for each registered notice. Qt's own notice is a separate label and does not count
  // here.
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("licenseEntry")).size(),
            static_cast<qsizetype>(appLicenses().entries().size()));
  EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("licensesQt"))
                  ->text()
                  .contains(QString::fromLatin1(qVersion())));
  // The privacy and terms rows go to the launcher with the page's language.
  QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("pageBack")), Qt::LeftButton);
  ASSERT_EQ(stage.root->pageCount(), 2);
  QTest::mouseClick(stage.root->settingsPage()->findChild<QWidget*>(QStringLiteral("privacyPolicyRow")),
                    Qt::LeftButton);
  QTest::mouseClick(stage.root->settingsPage()->findChild<QWidget*>(QStringLiteral("termsRow")),
                    Qt::LeftButton);
  // Checks the order of the clicks as well as the language, "en" being the stage's default.
  EXPECT_EQ(stage.opened, (std::vector<std::string>{privacyPolicyUri("en"), termsUri("en")}));
}

TEST(SettingsPageQt, TwoColumnsOnAWideWindowOneListOnANarrowOne) {
  SettingsStage stage;
  stage.window.show();
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  // The width decides the layout: 1200 gives two columns, 700 one list. The resize reaches the
  // page through events, so each one is followed by processEvents().
  stage.window.resize(1200, 800);
  QApplication::processEvents();
  EXPECT_TRUE(page->wide());
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("settings-wide")), nullptr);
  stage.window.resize(700, 800);
  QApplication::processEvents();
  EXPECT_FALSE(page->wide());
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("settings-list")), nullptr);
  // findChild also finds hidden widgets, so the wide layout must be gone from the page and not
  // just hidden.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("settings-wide")), nullptr);
}

// A file edited by hand: unknown ports, a 50-entry port list and MTU 99999.
// The store's lenient reads decide; the page draws what they give.
TEST(SettingsPageQt, AHandEditedSettingsFileDrawsWithoutHarm) {
  qb::testing::TempDir dir("settings-page");
  const std::string path = dir.path() + "/preferences.json";
  std::string ports;
  // Builds "60000","60001" up to "60049", with no comma before the first entry.
  for (int i = 0; i < 50; ++i) ports += std::string(i ? "," : "") + "\"" + std::to_string(60000 + i) + "\"";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the store opens it. manualTuning is a string that holds JSON of its own: the raw literal keeps
  // the backslashes that its inner quotes need.
  std::ofstream(path) << R"({"autoTuning": false, "manualPorts": [)" << ports
                      << R"(,"1","x","443"], "manualPortsKnown": ["7", "-1"], )"
                      << R"("manualTuning": "{\"mtu\": 99999}", "manualMtuSet": true, "server": "buc9"})";
  SettingsStore store(FilePreferences::open(path), path);
  const AppSettings loaded = store.load();
  for (int port : loaded.manualPorts)
    EXPECT_NE(std::find(std::begin(kAllPorts), std::end(kAllPorts), port), std::end(kAllPorts)) << port;
  // Together with the membership check above, this bounds the list: the 53 entries written cannot
  // survive as repeats beyond the number of known ports.
  EXPECT_LE(loaded.manualPorts.size(), std::size(kAllPorts));
  // The unknown name "buc9" falls back to the automatic choice.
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
  // The fallback made by the store is what the page marks as chosen.
  EXPECT_TRUE(page->findChild<QRadioButton*>(QStringLiteral("server-automatic"))->isChecked());
}

TEST(SettingsPageQt, StartAtLoginWritesAndRemovesOnlyTheAppsEntry) {
  // Without a folder there is no row.
  {
    SettingsStage stage;
    stage.window.show();
    stage.root->openSettings();
    auto* row = stage.root->settingsPage()->findChild<QWidget*>(QStringLiteral("startAtLoginRow"));
    // The row is built in any case and only hidden, so this looks at its visibility and not at its
    // existence.
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isVisibleTo(stage.root->settingsPage()));
  }
  qb::testing::TempDir home("qb-settings-autostart");
  const std::filesystem::path dir = std::filesystem::path(home.path()) / "autostart";
  std::filesystem::create_directories(dir);
  // A foreign entry that starts the same program. It must neither turn the switch on nor be
  // removed with it, so the app's entry has to be recognised by its file name, not by its Exec
  // line.
  std::ofstream(dir / "mine.desktop") << "[Desktop Entry]\nExec=quillbarrow-app\n";
  SettingsStage stage;
  stage.window.show();
  stage.root->setAutostartDir(dir);
  stage.root->openSettings();
  SettingsPage* page = stage.root->settingsPage();
  auto* toggle = page->findChild<Switch*>(QStringLiteral("startAtLogin"));
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(toggle->isVisibleTo(page));
  EXPECT_FALSE(toggle->isChecked());
  const auto labels = page->findChild<QWidget*>(QStringLiteral("startAtLoginRow"))->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](QLabel* l) { return l->text() == QStringLiteral("Start at login"); }));
  const std::size_t changes = stage.settings.changes.size();
  settingsQtClick(toggle);
  EXPECT_TRUE(toggle->isChecked());
  std::ifstream in(dir / "quillbarrow-app.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides pin the whole line, so a missing --background or an extra argument
  // fails.
  EXPECT_NE(text.find("\nExec=quillbarrow-app --background\n"), std::string::npos) << text;
  settingsQtClick(toggle);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(std::filesystem::exists(dir / "quillbarrow-app.desktop"));
  EXPECT_TRUE(std::filesystem::exists(dir / "mine.desktop"));
  // Not a field of the app's settings.
  EXPECT_EQ(stage.settings.changes.size(), changes);
  // A folder that cannot be made: the switch stays off.
  std::ofstream(std::filesystem::path(home.path()) / "file") << "x";
  stage.root->popPage();
  // deleteLater() is not carried out by a plain processEvents() outside a running event loop, so
  // the deletion is forced here. The old toggle is invalid afterwards and is looked up again on
  // the new page.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(stage.root->settingsPage(), nullptr);
  // "file" is a regular file, so no folder can be created beneath it and writing the entry has to
  // fail.
  stage.root->setAutostartDir(std::filesystem::path(home.path()) / "file" / "autostart");
  stage.root->openSettings();
  toggle = stage.root->settingsPage()->findChild<Switch*>(QStringLiteral("startAtLogin"));
  settingsQtClick(toggle);
  EXPECT_FALSE(toggle->isChecked());
}

}  // namespace
}  // namespace qb::app::testing
