// The diagnostics page on Qt's offscreen platform: what a user sees and can
// press by element key in each state of the connection, the two dialogs
// and their answers, the use-as-MTU action storing its clamped value, the
// layouts by width, a long history's cards, the power reading asked for on
// each opening, the support button, and the feeds the app makes it over.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/line_test_controller.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/tests/diagnostics_page_qt/diag_page_fixtures.hpp"
#include "app/ui/diagnostics/diagnostics_opener.hpp"
#include "app/ui/diagnostics/diagnostics_page.hpp"
#include "app/ui/kit/modal_overlay.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

// The page in a window, with the settings changes it hands back applied to
// `settings` as the core thread would.
struct DiagPageStage {
  // The window's child page works with these actions and the callback below writes `settings` and
  // `changes`, so all three stand before `window`: members are destroyed in reverse order, and the
  // page then goes with its window while they still live.
  DiagPageActions actions;
  AppSettings settings;
  std::vector<SettingsChange> changes;
  QWidget window;
  DiagnosticsPage* page;

  // Builds the page as a child of `window`, which therefore owns it; `page` is only a plain
  // pointer. The callback plays the core thread's part at once, within the page's own call, so a
  // test sees the stored value right after its click.
  explicit DiagPageStage(std::string language = "en", QSize size = {520, 900}) {
    page = new DiagnosticsPage(
        actions,
        [this](SettingsChange change, std::function<void()> done) {
          // The change is called before it is moved into `changes`; the other way round, an
          // emptied function would be called here.
          settings = change(settings);
          changes.push_back(std::move(change));
          // The page gets the new settings before `done` runs, so whatever the page does on
          // completion already stands on the stored value.
          page->setSettings(settings, std::nullopt);
          done();
        },
        std::move(language), &window);
    window.resize(size);
    // The page lies in no layout, so the window's resize does not reach it and its size is set by
    // hand.
    page->resize(size);
    window.show();
    // An EXPECT, since a constructor cannot hold gtest's ASSERT, which returns from the function
    // it stands in.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Gives the first descendant with that object name and type, or null when there is none. Where
  // several cards share a key, a test that counts them uses findChildren instead.
  template <class T = QWidget>
  T* find(const char* key) const {
    return window.findChild<T*>(QString::fromLatin1(key));
  }
  // A label's text, shown or not (a dialog's panel shows in a later step).
  QString label(const char* key) const {
    const auto* l = find<QLabel>(key);
    return l ? l->text() : QStringLiteral("(none)");
  }
  // Labels are looked up before buttons. A hidden label reads "(hidden)", while a button gives its
  // text whether shown or not, so a button's visibility has to be asked of `shown`. A key that
  // fits neither reads "(none)".
  QString text(const char* key) const {
    const auto* label = find<QLabel>(key);
    if (label) return label->isVisibleTo(&window) ? label->text() : QStringLiteral("(hidden)");
    const auto* button = find<QPushButton>(key);
    return button ? button->text() : QStringLiteral("(none)");
  }
  // False both for a hidden element and for one that does not exist, so a test expecting false
  // also passes on a misspelt key.
  bool shown(const char* key) const {
    const auto* w = find(key);
    return w && w->isVisibleTo(&window);
  }
  // The ASSERT leaves only this method: with no such button the test is marked failed but runs on
  // after the click.
  void click(const char* key) {
    auto* button = find<QAbstractButton>(key);
    ASSERT_NE(button, nullptr) << key;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // Empty when the window has no snack bar, which lets a test check that nothing was said yet.
  QString snack() const {
    const auto* bar = SnackBar::current(&window);
    return bar ? bar->text() : QString();
  }
};

TEST(DiagnosticsPageWidget, DisconnectedWithAnEmptyHistory) {
  DiagPageStage stage;
  // The chosen server decides the hint's wording: with `buc2` the line to be measured is named
  // Romania 2.
  stage.settings.server = ServerChoice::buc2;
  stage.page->setSettings(stage.settings, std::nullopt);
  stage.page->setViewState(diagPageView(VpnState::disconnected));
  EXPECT_EQ(stage.page->objectName(), QStringLiteral("diagnostics"));
  EXPECT_EQ(stage.text("diagTitle"), QStringLiteral("Diagnostics"));
  EXPECT_EQ(stage.text("diagTest"), QStringLiteral("Run speed test now"));
  EXPECT_EQ(
      stage.text("lineTestHint"),
      QStringLiteral("Not connected: measures your line to Romania 2, without the VPN. Connect to test the "
                     "tunnel."));
  EXPECT_EQ(stage.text("diagNoTests"),
            QStringLiteral("No tests yet. Results appear here after you connect."));
  EXPECT_EQ(stage.text("recheckMtuReason"), QStringLiteral("Connect first to re-test the MTU."));
  EXPECT_FALSE(stage.find<QPushButton>("recheckMtu")->isEnabled());
  EXPECT_FALSE(stage.shown("diagDeviceState"));
  EXPECT_FALSE(stage.shown("supportUploadButton"));
  stage.click("diagTest");
  stage.click("recheckMtu");  // disabled: asks nothing
  // Two clicks, one call: while disconnected the test button measures the line instead of asking
  // for `runTestNow`, and the disabled retest adds nothing to the list.
  EXPECT_EQ(stage.actions.calls, std::vector<std::string>{"runLineTest"});
}

// Each row gives a connection state and whether a line test runs, then the expected label, the
// enabled state of both buttons and the reason under the retest. The reason and the disabled
// retest are separate matters: the last row has a disabled button with no reason shown.
TEST(DiagnosticsPageWidget, TheTestButtonAndTheRetestByState) {
  struct Case {
    const char* name;
    ConnectionViewState view;
    bool lineTesting;
    const char* test;
    bool testEnabled;
    const char* reason;  // "(hidden)" for none
    bool retestEnabled;
  };
  auto testing = diagPageView(VpnState::connected);
  testing.testing = true;
  // The refusal is set together with a running test on purpose: the loop's last check expects its
  // note to stay hidden in that case.
  testing.userTestRefusal = ExperimentRefusal::otherLoad;
  auto lowered = diagPageView(VpnState::reconnecting);
  // This retest outcome belongs to the reconnecting state itself, so the row expects no "Connect
  // first" text, unlike the plain connecting row.
  lowered.mtuRetest = MtuRetest{MtuRetestKind::reconnecting, 1300};
  const std::vector<Case> cases = {
      {"connecting", diagPageView(VpnState::connecting), false, "Run test now", false,
       "Connect first to re-test the MTU.", false},
      {"connected", diagPageView(VpnState::connected), false, "Run test now", true, "(hidden)", true},
      {"a test runs", testing, false, "Testing…", false,
       "Another test is running. Re-test the MTU when it ends.", false},
      {"a line test runs", diagPageView(VpnState::disconnected), true, "Testing…", false,
       "Connect first to re-test the MTU.", false},
      {"lowered, reconnecting", lowered, false, "Run test now", false, "(hidden)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stage for each row, so no label or enabled state is left over from the row before.
    DiagPageStage stage;
    LineTestState line;
    line.testing = c.lineTesting;
    // The line test is fed before the view state; its "Testing…" must survive the disconnected
    // view that follows, which alone would read "Run speed test now".
    stage.page->setLineTest(line);
    stage.page->setViewState(c.view);
    EXPECT_EQ(stage.text("diagTest"), QString::fromUtf8(c.test));
    EXPECT_EQ(stage.find<QPushButton>("diagTest")->isEnabled(), c.testEnabled);
    EXPECT_EQ(stage.text("recheckMtuReason"), QString::fromUtf8(c.reason));
    EXPECT_EQ(stage.find<QPushButton>("recheckMtu")->isEnabled(), c.retestEnabled);
    EXPECT_FALSE(stage.shown("extended-test-refused"));  // hidden while a test runs or unconnected
  }
}

// Several notes stand at once here: the facts give the unavailable server, the view gives the
// refusal, the measured 1380 and the setup note. None of them takes the buttons away, as both
// clicks at the end still reach the actions.
TEST(DiagnosticsPageWidget, ConnectedNotesAndTheRetest) {
  DiagPageStage stage;
  DiagnosticsFacts facts;
  facts.inTunnelSpeedTestAvailable = false;
  stage.page->setFacts(facts);
  auto view = diagPageView(VpnState::connected);
  view.mtuRetest = MtuRetest{MtuRetestKind::measured, 1380};
  view.settingUp = true;
  view.userTestRefusal = ExperimentRefusal::dailyLimit;
  stage.page->setViewState(view);
  EXPECT_EQ(stage.text("speed-test-unavailable"),
            QStringLiteral("Speed test unavailable on this server for now."));
  EXPECT_EQ(
      stage.text("extended-test-refused"),
      QStringLiteral("The speed test did not run: today's data for speed tests you start is used up. Try "
                     "again tomorrow."));
  EXPECT_EQ(stage.text("recheckMtuResult"),
            QStringLiteral("Through the tunnel: 1380-byte packets reached the server"));
  EXPECT_EQ(stage.text("setupInProgress"),
            QStringLiteral("Connections are still being set up. A test now may show lower speeds."));
  EXPECT_FALSE(stage.shown("lineTestHint"));
  stage.click("diagTest");  // no offer: the session's test at once
  stage.click("recheckMtu");
  EXPECT_EQ(stage.actions.calls, (std::vector<std::string>{"runTestNow", "recheckMtu"}));
}

// The offer in the view changes the button's label and puts a dialog between the click and the
// test. Its numbers show up in the text: 6 connections and up to 40 MB. The second row cancels and
// expects no call at all.
TEST(DiagnosticsPageWidget, TheExtendedTestAsksFirst) {
  struct Case {
    bool start;
    std::vector<std::string> calls;
  };
  for (const auto& c : std::vector<Case>{{true, {"runTestNow"}}, {false, {}}}) {
    DiagPageStage stage("ro");
    auto view = diagPageView(VpnState::connected);
    AutoUserTestOffer offer;
    offer.count = 6;
    offer.dataMiB = 40;
    offer.needsReconnect = true;
    offer.udpAcceleration = true;
    view.userTest = offer;
    stage.page->setViewState(view);
    EXPECT_EQ(stage.text("diagTest"), QStringLiteral("Rulează testul extins (accelerare UDP)"));
    stage.click("diagTest");
    ASSERT_NE(stage.find("extendedTestDialog"), nullptr);
    EXPECT_TRUE(
        stage.label("extendedTestDialogText1")
            .startsWith(QStringLiteral(
                "Pentru a testa această setare, aplicația trebuie să se reconecteze cu 6 conexiuni")));
    EXPECT_TRUE(stage.label("extendedTestDialogText1").contains(QStringLiteral("până la 40 MB de date")));
    EXPECT_TRUE(stage.actions.calls.empty());
    stage.click(c.start ? "extendedTestStart" : "extendedTestCancel");
    // Pending events run before the check, so a call that came late after Cancel would be caught
    // too.
    QApplication::processEvents();
    EXPECT_EQ(stage.actions.calls, c.calls);
  }
}

// The reset runs in steps the test controls: the click asks, the yes calls `forgetLearned`, and
// `forgetDone(true)` reports the end. Only then may the message appear. The cards go when the
// emptied history is fed to the page.
TEST(DiagnosticsPageWidget, ResetAfterYesEmptiesTheHistoryAndSaysSo) {
  DiagPageStage stage;
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(diagPageHistory()));
  EXPECT_EQ(stage.page->entryCardCount(), 12);
  EXPECT_FALSE(stage.shown("diagNoTests"));
  stage.click("diagReset");
  ASSERT_NE(stage.find("diagResetDialog"), nullptr);
  EXPECT_EQ(stage.label("diagResetDialogTitle"), QStringLiteral("Delete tests and reset learning"));
  EXPECT_EQ(stage.label("diagResetDialogText3"),
            QStringLiteral("Kept: your account and the settings you chose."));
  stage.click("diagResetConfirm");
  QApplication::processEvents();
  ASSERT_EQ(stage.actions.calls, std::vector<std::string>{"forgetLearned"});
  EXPECT_TRUE(stage.snack().isEmpty());  // not before it was done
  stage.actions.forgetDone(true);
  EXPECT_EQ(stage.snack(), QStringLiteral("Everything was reset; the next connection starts from scratch."));
  // The history the store now holds comes back through the feed.
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>());
  EXPECT_EQ(stage.page->entryCardCount(), 0);
  EXPECT_TRUE(stage.shown("diagNoTests"));
}

TEST(DiagnosticsPageWidget, AYesAfterThePageClosedDoesNothing) {
  auto stage = std::make_unique<DiagPageStage>();
  stage->click("diagReset");
  auto* panel = stage->find("diagResetDialog");
  ASSERT_NE(panel, nullptr);
  // The dialog is found as the panel's parent. A QPointer turns null when the object dies, so it
  // can still be asked after the page is gone.
  QPointer<ModalOverlay> dialog(qobject_cast<ModalOverlay*>(panel->parentWidget()));
  ASSERT_TRUE(dialog);
  // Deleting the page takes it out of the window's children, so the window does not delete it
  // again later; `stage->page` must not be used from here on.
  delete stage->page;
  QApplication::processEvents();
  // Closed unanswered with the page: nothing can answer yes any more.
  EXPECT_TRUE(!dialog || !dialog->isOpen());
  EXPECT_TRUE(stage->actions.calls.empty());
}

// The use-as-MTU button on the newest card with an MTU, under manual tuning.
TEST(DiagnosticsPageWidget, UseAsTunnelMtuStoresTheClampedValueAndGoes) {
  const qb::testing::TimeZoneScope utc("UTC0");
  struct Case {
    std::int64_t measured;
    int stored;
    const char* message;
  };
  // The first value lies in the allowed range and is stored as it is; 300 is below the lowest MTU
  // and becomes 576. The message names the stored number, not the measured one.
  for (const auto& c :
       std::vector<Case>{{1372, 1372, "MTU set to 1372. It applies from the next connection."},
                         {300, 576, "MTU set to 576. It applies from the next connection."}}) {
    SCOPED_TRACE(c.measured);
    DiagPageStage stage;
    // Manual tuning is what makes the page offer the button at all.
    stage.settings.autoTuning = false;
    stage.page->setSettings(stage.settings, std::nullopt);
    auto history = diagPageHistory();
    // Histories run from oldest to newest, so `back()` is the entry whose card comes first.
    history.back().mtu = c.measured;
    stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(history));
    const auto buttons = stage.window.findChildren<QPushButton*>(QStringLiteral("useAsTunnelMtu"));
    ASSERT_EQ(buttons.size(), 1);  // the older entry with 1400 offers nothing
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(stage.settings.manualMtuSet);
    EXPECT_EQ(stage.settings.manualTuning.mtu, c.stored);
    EXPECT_EQ(stage.snack(), QString::fromUtf8(c.message));
    // The click went through the stage's callback, which fed the changed settings back to the
    // page; the offer goes on that alone, with no new history, even where 576 was stored for a
    // measured 300.
    EXPECT_TRUE(stage.window.findChildren<QPushButton*>(QStringLiteral("useAsTunnelMtu")).isEmpty());
  }
}

// The page stays on the settings it starts with; the test above gets its button only after turning
// `autoTuning` off.
TEST(DiagnosticsPageWidget, NoMtuOfferUnderAutomaticTuning) {
  DiagPageStage stage;
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(diagPageHistory()));
  EXPECT_TRUE(stage.window.findChildren<QPushButton*>(QStringLiteral("useAsTunnelMtu")).isEmpty());
}

// The widths sit on the edges: 839 is still narrow with one column, 840 is the first wide one with
// two, and 1200 has three.
TEST(DiagnosticsPageWidget, LayoutByWidth) {
  struct Case {
    int body;
    const char* key;
    int columns;
  };
  for (const auto& c : std::vector<Case>{
           {839, "diagnostics-narrow", 1}, {840, "diagnostics-wide", 2}, {1200, "diagnostics-wide", 3}}) {
    SCOPED_TRACE(c.body);
    // The window starts 200 wider than the wanted body; `diagSizeBodyTo` then brings the body to
    // the exact width.
    DiagPageStage stage("en", {c.body + 200, 700});
    stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(diagPageHistory()));
    diagSizeBodyTo(stage.window, *stage.page, c.body, 700);
    EXPECT_EQ(stage.page->layout().columns, c.columns);
    EXPECT_TRUE(stage.shown(c.key));
    const auto cards = stage.window.findChildren<QWidget*>(QStringLiteral("diagEntry"));
    ASSERT_EQ(cards.size(), 12);
    EXPECT_EQ(cards.front()->width(), stage.page->layout().columnWidth);
    EXPECT_EQ(stage.find<QPushButton>("diagTest")->width(), stage.page->layout().columnWidth);
  }
}

TEST(DiagnosticsPageWidget, ALongHistoryComesOverAFewStepsNewestFirst) {
  DiagPageStage stage;
  std::vector<DiagnosticsEntry> history;
  for (int i = 0; i < 100; ++i) {
    // Entries repeat after twelve, but each gets its own time from `i`, so the order on the page
    // can be told.
    DiagnosticsEntry e = diagPageHistory()[static_cast<std::size_t>(i) % 12];
    e.time = diagPageTime(i);
    history.push_back(e);
  }
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(history));
  EXPECT_EQ(stage.page->entryCardCount(), 12);
  // A new history before the rest came: the old one's batches do nothing.
  history.resize(30);
  // The cut keeps the first 30 entries, so the newest left is the one made with `i` = 29.
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(history));
  ASSERT_TRUE(QTest::qWaitFor([&] { return stage.page->entryCardCount() == 30; }, 2000));
  QApplication::processEvents();
  // Checked again after more events: a batch left from the 100 entries would push the count past
  // 30.
  EXPECT_EQ(stage.page->entryCardCount(), 30);
  const auto times = stage.window.findChildren<QLabel*>(QStringLiteral("diagTime"));
  ASSERT_EQ(times.size(), 30);
  // The newest (the 30th) on top: 20.12.2026 08:29 in UTC.
  const qb::testing::TimeZoneScope utc("UTC0");
  // Fed once more so that the cards write their times under the UTC scope; those built before it
  // used the machine's own zone.
  stage.page->setHistory(std::make_shared<const std::vector<DiagnosticsEntry>>(history));
  ASSERT_TRUE(QTest::qWaitFor([&] { return stage.page->entryCardCount() == 30; }, 2000));
  EXPECT_EQ(stage.find<QLabel>("diagTime")->text(), QStringLiteral("20.12.2026 08:29"));
}

// `actions` outlives the loop, so its count adds up over the openings: 1, 2, 3. A second reading
// on one opening, or none, breaks the equality.
TEST(DiagnosticsPageWidget, EachOpeningAsksForOnePowerReading) {
  DiagPageActions actions;
  for (int opening = 1; opening <= 3; ++opening) {
    QWidget window;
    auto* page = new DiagnosticsPage(actions, {}, "en", &window);
    window.resize(500, 700);
    page->resize(500, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    EXPECT_EQ(actions.powerRefreshes, opening);
  }
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

TEST(DiagnosticsPageWidget, TheSupportButtonNeedsSignInAndTheCapability) {
  DiagPageStage stage;
  auto view = diagPageView(VpnState::disconnected);
  // The account has to exist before its `supportUpload` can be set through it.
  view.account = AccountInfo{};
  view.account->supportUpload = SupportUploadCap{};
  stage.page->setViewState(view);
  EXPECT_FALSE(stage.shown("supportUploadButton"));  // not signed in
  stage.page->setLoggedIn(true);
  ASSERT_TRUE(stage.shown("supportUploadButton"));
  EXPECT_EQ(stage.text("supportUploadButton"), QStringLiteral("Send diagnostics to support"));
  int requested = 0;
  QObject::connect(stage.page, &DiagnosticsPage::supportRequested, [&] { ++requested; });
  stage.click("supportUploadButton");
  EXPECT_EQ(requested, 1);
}

// The page as the app makes it: fed the present values of the feeds and
// every later one, queued from the core thread's side.
TEST(DiagnosticsPageWidget, FollowsTheFeedsItIsMadeOver) {
  DiagPageActions actions;
  ViewStateBridge views;
  DiagnosticsFeed feed;
  feed.publishHistory(diagPageHistory());
  QApplication::processEvents();
  DiagnosticsSources sources;
  sources.actions = &actions;
  sources.views = &views;
  sources.feed = &feed;
  std::unique_ptr<DiagnosticsPage> page(makeDiagnosticsPage(sources, "en"));
  // No events ran since the page was made, so the 12 cards come from the history the feed already
  // held.
  EXPECT_EQ(page->entryCardCount(), 12);
  views.publish(diagPageView(VpnState::connected));
  LineTestState line;
  line.testing = true;
  feed.publishLineTest(line);
  feed.publishHistory({});
  // What was published above waits in the event queue; without this the page would still show its
  // first values.
  QApplication::processEvents();
  EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("diagTest"))->text(), QStringLiteral("Testing…"));
  EXPECT_EQ(page->entryCardCount(), 0);
  // Gone with the page: later values reach nothing.
  page.reset();
  // There is nothing left to compare; the test passes when delivering these values touches no
  // destroyed page.
  views.publish(diagPageView(VpnState::disconnected));
  feed.publishHistory(diagPageHistory());
  QApplication::processEvents();
}

}  // namespace
}  // namespace qb::app::testing
