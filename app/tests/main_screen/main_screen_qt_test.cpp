// The main screen on Qt's offscreen platform: its controls by element key,
// the restricted-mode dialog, the proxy message and the update notice, in
// the root view over the bridge as the app runs it, with recorded actions;
// and the connect button against a real controller over a scripted engine.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "app/tests/keyboard_walk.hpp"
#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/main_screen/engine_stage.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/main/connect_button.hpp"
#include "app/ui/main/main_screen.hpp"
#include "app/ui/main/status_block_view.hpp"
#include "app/ui/root/root_view.hpp"

namespace qb::app::testing {
namespace {

int countOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The root view of a signed-in user over a bridge and a feed, as the app
// wires it; `publish` hands a view state over as the core thread does.
struct Screen {
  fake::Actions actions;
  ViewStateBridge bridge;
  MainFeed feed;
  std::vector<std::string> opened;
  QWidget window;
  RootView* root;

  explicit Screen(QSize size = {440, 720}) {
    root = new RootView(actions, "en", true, false, {}, &window);
    root->setMainSources(&bridge, &feed, [this](const std::string& uri) {
      opened.push_back(uri);
      return true;
    });
    root->resize(size);
    window.resize(size);
    window.show();
    root->start();
    QTest::qWait(10);
  }
  MainScreen& main() const { return *root->mainScreen(); }
  void publish(ConnectionViewState view) {
    bridge.publish(view);
    QTest::qWait(10);
  }
  template <class T = QWidget>
  T* find(const char* key) const {
    return window.findChild<T*>(QString::fromLatin1(key));
  }
  int dialogs() const {
    return static_cast<int>(window.findChildren<QWidget*>(QStringLiteral("restrictedDialog")).size());
  }
  void click(const char* key) {
    auto* w = find(key);
    ASSERT_NE(w, nullptr) << key;
    // A button added to a dialog already on the screen shows on a later
    // turn of the event loop; a loaded machine clicked it before that.
    ASSERT_TRUE(waitFor([&] { return w->isVisible(); })) << key;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    QTest::qWait(10);
  }
};

TEST(MainScreen, StartsWithTheAccountCheckAfterTheLogin) {
  Screen screen;
  ASSERT_NE(screen.root->mainScreen(), nullptr);
  EXPECT_EQ(screen.actions.calls.front(), "loggedIn true");
  EXPECT_EQ(countOf(screen.actions.calls, "refreshAccount"), 1);
  EXPECT_EQ(screen.find<QScrollArea>("main-narrow")->objectName(), QStringLiteral("main-narrow"));
  EXPECT_TRUE(screen.find("mainSettings")->toolTip() == QStringLiteral("Settings"));
}

TEST(MainScreen, ButtonLabelActionAndEnabledFollowTheState) {
  struct Case {
    const char* name;
    ConnectionViewState view;
    const char* label;
    bool enabled;
    const char* call;  // null: the click does nothing
  };
  ConnectionViewState held = heldError();
  ConnectionViewState reconnectingHeld = heldError();
  reconnectingHeld.vpn.state = VpnState::reconnecting;
  ConnectionViewState busyDown = signedIn();
  busyDown.busy = true;
  ConnectionViewState busyConnecting = connecting();
  const Case cases[] = {
      {"disconnected", signedIn(), "Connect", true, "connect manual"},
      {"busy before the engine moved", busyDown, "Connect", false, nullptr},
      {"connecting can be stopped", busyConnecting, "Disconnect", true, "disconnect"},
      {"connected", connected(), "Disconnect", true, "disconnect"},
      {"held after an error reconnects normally", held, "Reconnect", true, "connect manual"},
      {"held while reconnecting", reconnectingHeld, "Disconnect", true, "disconnect"},
  };
  Screen screen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen.publish(c.view);
    auto* button = screen.find<ConnectButton>("connectButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(screen.main().buttonLabel(), QString::fromLatin1(c.label));
    EXPECT_EQ(button->isEnabled(), c.enabled);
    screen.actions.calls.clear();
    screen.click("connectButton");
    if (c.call)
      EXPECT_EQ(screen.actions.calls, std::vector<std::string>{c.call});
    else
      EXPECT_TRUE(screen.actions.calls.empty());
  }
}

TEST(MainScreen, CardsShowOnlyWhenTheirFactsDo) {
  Screen screen;
  ConnectionViewState noAccount;
  screen.publish(noAccount);
  EXPECT_FALSE(screen.find("accountPanel")->isVisibleTo(&screen.window));
  EXPECT_FALSE(screen.find("speedCard")->isVisibleTo(&screen.window));
  screen.publish(connected());
  EXPECT_TRUE(screen.find("accountPanel")->isVisibleTo(&screen.window));
  EXPECT_TRUE(screen.find("speedCard")->isVisibleTo(&screen.window));
  ConnectionViewState reconnecting = connected();
  reconnecting.vpn.state = VpnState::reconnecting;
  screen.publish(reconnecting);
  EXPECT_FALSE(screen.find("speedCard")->isVisibleTo(&screen.window));
}

TEST(MainScreen, LayoutFollowsTheBodyUnderTheTopBar) {
  struct Case {
    QSize body;
    bool connected;
    const char* scroll;
    double diameter;
  };
  const int bar = 56;
  const Case cases[] = {
      {{700, 470}, false, "main-wide", 141},   {{700, 480}, false, "main-narrow", 115.2},
      {{420, 900}, false, "main-narrow", 188}, {{420, 900}, true, "main-narrow", 171},
      {{900, 300}, false, "main-wide", 96},
  };
  Screen screen;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scroll) + " " + std::to_string(c.body.width()) + "x" +
                 std::to_string(c.body.height()));
    screen.publish(c.connected ? connected() : signedIn());
    screen.window.resize(c.body + QSize(0, bar));
    screen.root->resize(c.body + QSize(0, bar));
    QTest::qWait(20);
    ASSERT_NE(screen.find<QScrollArea>(c.scroll), nullptr);
    EXPECT_NEAR(screen.main().layout().diameter, c.diameter, 1e-9);
    EXPECT_NEAR(screen.find<ConnectButton>("connectButton")->diameter(), c.diameter, 1e-9);
  }
}

TEST(MainScreen, RestrictedDialogAnswersOnceEachWay) {
  struct Case {
    const char* button;
    const char* call;
  };
  for (const Case& c :
       {Case{"restrictedConfirm", "connectRestricted"}, Case{"restrictedCancel", "declineRestricted"}}) {
    SCOPED_TRACE(c.button);
    Screen screen;
    screen.publish(signedIn());
    screen.publish(offered());
    ASSERT_EQ(screen.dialogs(), 1);
    EXPECT_EQ(screen.find<QLabel>("restrictedTitle")->text(), QStringLiteral("Restricted mode"));
    EXPECT_EQ(screen.find<QAbstractButton>("restrictedConfirm")->text(), QStringLiteral("Force connect"));
    EXPECT_EQ(screen.find<QAbstractButton>("restrictedCancel")->text(), QStringLiteral("Cancel"));
    // Under the sanitizers a click now and then does not come through as
    // one (Qt's test clicks run on a clock of their own); the button is
    // clicked again while the dialog stays, and still answers only once.
    for (int i = 0; i < 5 && screen.dialogs() > 0; ++i) {
      screen.click(c.button);
      waitFor([&] { return screen.dialogs() == 0; }, 1000);
    }
    EXPECT_EQ(countOf(screen.actions.calls, c.call), 1);
    EXPECT_EQ(countOf(screen.actions.calls, "connectRestricted") +
                  countOf(screen.actions.calls, "declineRestricted"),
              1);
    EXPECT_TRUE(waitFor([&] { return screen.dialogs() == 0; }));
    // The offer still pending after the answer asks nothing again.
    screen.publish(offered());
    EXPECT_EQ(screen.dialogs(), 0);
  }
}

TEST(MainScreen, VanishedOfferClosesItsDialogAndLeavesThePageAboveIt) {
  Screen screen;
  screen.publish(signedIn());
  screen.publish(offered());
  ASSERT_EQ(screen.dialogs(), 1);
  // The settings page, pushed meanwhile (from the popover).
  auto* settings = new QWidget;
  settings->setObjectName(QStringLiteral("settingsPage"));
  screen.root->pushPage(settings);
  ASSERT_EQ(screen.root->pageCount(), 2);
  screen.publish(signedIn());
  EXPECT_TRUE(waitFor([&] { return screen.dialogs() == 0; }));
  EXPECT_EQ(screen.root->pageCount(), 2);
  EXPECT_NE(screen.find("settingsPage"), nullptr);
  EXPECT_EQ(countOf(screen.actions.calls, "connectRestricted"), 0);
  EXPECT_EQ(countOf(screen.actions.calls, "declineRestricted"), 0);
}

TEST(MainScreen, SecondOfferOpensNoSecondDialog) {
  Screen screen;
  screen.publish(signedIn());
  screen.publish(offered());
  screen.publish(offered({ConnectMode::restrictedCaptivePortal, std::nullopt, false}));
  EXPECT_EQ(screen.dialogs(), 1);
  // The dialog keeps the first offer's words.
  EXPECT_EQ(screen.find<QLabel>("restrictedTitle")->text(), QStringLiteral("Restricted mode"));
}

TEST(MainScreen, ScreenGoingWithItsDialogOpenAnswersNothing) {
  Screen screen;
  screen.publish(signedIn());
  screen.publish(offered());
  ASSERT_EQ(screen.dialogs(), 1);
  screen.root->loggedOut();
  EXPECT_TRUE(waitFor([&] { return screen.dialogs() == 0; }));
  EXPECT_EQ(countOf(screen.actions.calls, "declineRestricted"), 0);
}

ProxyLaneState laneWith(int fresh, bool active = true) {
  ProxyLaneState state;
  if (active) state.active = ActiveProxy{"proxy.lan:3128", "pac", false};
  state.freshUses = fresh;
  return state;
}

TEST(MainScreen, ProxyMessageOnlyWhenTheCountOfFreshProxiesChanges) {
  Screen screen;
  auto snack = [&] {
    QTest::qWait(10);
    const SnackBar* shown = SnackBar::current(&screen.window);
    return shown ? shown->text() : QString();
  };
  auto dismiss = [&] {
    if (auto* shown = SnackBar::current(&screen.window)) shown->dismiss();
    QTest::qWait(10);
  };
  screen.feed.publishProxyLane(laneWith(1));
  EXPECT_EQ(snack(), QStringLiteral("Network proxy detected: proxy.lan:3128 — used on this network"));
  dismiss();
  screen.feed.publishProxyLane(laneWith(1));
  EXPECT_EQ(snack(), QString());
  screen.feed.publishProxyLane(laneWith(2, false));
  EXPECT_EQ(snack(), QString());
}

TEST(MainScreen, UpdateNoticeOpensOnlyAnAllowedTarget) {
  Screen screen;
  ConnectionViewState view = signedIn();
  view.account->updateAvailable = true;
  view.account->updateUrl = "file:///tmp/setup.sh";
  screen.publish(view);
  EXPECT_FALSE(screen.find("updateBanner")->isVisibleTo(&screen.window));
  view.account->updateUrl = "https://example.com/download";
  screen.publish(view);
  ASSERT_TRUE(screen.find("updateBanner")->isVisibleTo(&screen.window));
  EXPECT_EQ(screen.find<QAbstractButton>("updateBanner")->text(), QStringLiteral("Update"));
  screen.click("updateBanner");
  EXPECT_EQ(screen.opened, std::vector<std::string>{"https://example.com/download"});
}

TEST(MainScreen, HostileServerFactsStayInsideTheScreen) {
  Screen screen({360, 640});
  ConnectionViewState view = connected();
  view.vpn.serverId = "2001:db8::1";
  view.vpn.transport = std::string(300, 'x') + "\n\t\x1b[31m";
  view.account->planName = std::string(500, 'W');
  view.account->sessions = -4;
  screen.publish(view);
  QTest::qWait(20);
  auto* detail = screen.find<QWidget>("statusDetail");
  ASSERT_NE(detail, nullptr);
  const QRect inWindow(detail->mapTo(&screen.window, QPoint(0, 0)), detail->size());
  EXPECT_TRUE(screen.window.rect().contains(inWindow)) << inWindow.x() << "," << inWindow.width();
  auto* panel = screen.find<QWidget>("accountPanel");
  const QRect panelRect(panel->mapTo(&screen.window, QPoint(0, 0)), panel->size());
  EXPECT_LE(panelRect.right(), screen.window.width());
}

// The power button by the keyboard: Tab reaches it, Enter and the keypad's
// Enter press it as a click does.
TEST(MainScreenKeyboard, EnterOnThePowerButtonConnectsAndDisconnects) {
  Screen screen;
  keyboard::showActive(screen.window);
  screen.publish(signedIn());
  if (!QApplication::focusWidget()) QTest::keyClick(&screen.window, Qt::Key_Tab);
  ASSERT_TRUE(
      keyboard::tabUntil([](QWidget* w) { return w && w->objectName() == QStringLiteral("connectButton"); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(countOf(screen.actions.calls, "connect manual"), 1);
  screen.publish(connected());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(countOf(screen.actions.calls, "disconnect"), 1);
  // Enter with a modifier is no press.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(countOf(screen.actions.calls, "disconnect"), 1);
}

// The whole road by the keyboard alone, from the first start's login page
// to a connected main screen and back: the keys reach the fields, "Log in"
// and the power button; the recorded actions answer as the core thread does
// (the sign-in's answer, then the connect's view states over the bridge).
TEST(RootViewKeyboard, SignsInConnectsAndDisconnectsByTheKeyboardAlone) {
  fake::Actions actions;
  ViewStateBridge bridge;
  MainFeed feed;
  QWidget window;
  window.resize(440, 720);
  auto* root = new RootView(actions, "en", false, false, {}, &window);
  root->setMainSources(&bridge, &feed, {});
  root->resize(440, 720);
  root->start();
  keyboard::showActive(window);
  ASSERT_NE(root->loginPage(), nullptr);
  auto* user = window.findChild<QLineEdit*>(QStringLiteral("loginUsername"));
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(QApplication::focusWidget(), user);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("alice"));
  // Enter in the user name moves on to the password.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_EQ(QApplication::focusWidget(), window.findChild<QLineEdit*>(QStringLiteral("loginPassword")));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
  ASSERT_TRUE(
      keyboard::tabUntil([](QWidget* w) { return w && w->objectName() == QStringLiteral("loginSubmit"); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_EQ(actions.logins.size(), 1u);
  EXPECT_EQ(countOf(actions.calls, "login alice pw"), 1);
  fake::answer(actions.logins, LoginAnswer{LoginOk{}, std::nullopt, false});
  bridge.publish(signedIn());
  ASSERT_TRUE(waitFor([&] { return root->loginPage() == nullptr && root->mainScreen(); }));
  QTest::qWait(20);
  actions.calls.clear();
  if (!QApplication::focusWidget()) QTest::keyClick(&window, Qt::Key_Tab);
  ASSERT_TRUE(
      keyboard::tabUntil([](QWidget* w) { return w && w->objectName() == QStringLiteral("connectButton"); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(countOf(actions.calls, "connect manual"), 1);
  // The controller's answer: connecting, then connected.
  auto title = [&] { return window.findChild<StatusTextLine*>(QStringLiteral("statusTitle"))->text(); };
  bridge.publish(connecting());
  bridge.publish(connected());
  ASSERT_TRUE(waitFor([&] { return root->mainButtonText() == QStringLiteral("Disconnect"); }));
  EXPECT_TRUE(waitFor([&] { return title() == QStringLiteral("Protected"); })) << title().toStdString();
  // The focus stays on the power button: Enter again ends the session.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("connectButton"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(countOf(actions.calls, "disconnect"), 1);
}

TEST(MainScreenKeyboard, EachTabStopShowsItsFocus) {
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "connected" : "signed in");
    Screen screen;
    keyboard::showActive(screen.window);
    screen.publish(up ? connected() : signedIn());
    if (!QApplication::focusWidget()) QTest::keyClick(&screen.window, Qt::Key_Tab);
    keyboard::expectEachTabStopShowsItsFocus(screen.window);
  }
}

// Escape closes the restricted-mode dialog as a close from outside: the
// offer is declined once.
TEST(MainScreenKeyboard, EscapeClosesTheRestrictedDialog) {
  Screen screen;
  keyboard::showActive(screen.window);
  screen.publish(signedIn());
  screen.publish(offered());
  ASSERT_EQ(screen.dialogs(), 1);
  ASSERT_TRUE(waitFor([&] { return screen.find("restrictedConfirm")->hasFocus(); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return screen.dialogs() == 0; }));
  EXPECT_EQ(countOf(screen.actions.calls, "declineRestricted"), 1);
  EXPECT_EQ(countOf(screen.actions.calls, "connectRestricted"), 0);
}

TEST(MainScreenEngine, ClickedButtonDrivesTheController) {
  EngineStage stage;
  QWidget window;
  RootView* root = stage.showRoot(window);
  auto* button = window.findChild<ConnectButton*>(QStringLiteral("connectButton"));
  ASSERT_NE(button, nullptr);
  auto title = [&] { return window.findChild<StatusTextLine*>(QStringLiteral("statusTitle"))->text(); };
  // The helper reports a live session: the button ends it.
  VpnStatus up;
  up.state = VpnState::connected;
  up.serverId = "buc-1";
  up.transport = "tcp";
  up.connectedSince = kNow;
  stage.onCore([&] { stage.engine->emit(up); });
  ASSERT_TRUE(waitFor([&] { return root->mainButtonText() == QStringLiteral("Disconnect"); }));
  EXPECT_TRUE(
      waitFor([&] { return window.findChild<QWidget*>(QStringLiteral("speedCard"))->isVisibleTo(&window); }));
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_TRUE(waitFor([&] {
    int disconnects = 0;
    stage.onCore([&] { disconnects = stage.engine->disconnects; });
    return disconnects == 1;
  }));
  stage.onCore([&] { stage.engine->emit(disconnectedStatus()); });
  ASSERT_TRUE(waitFor([&] { return root->mainButtonText() == QStringLiteral("Connect"); }));
  EXPECT_FALSE(window.findChild<QWidget*>(QStringLiteral("speedCard"))->isVisibleTo(&window));
  // A connect from the button: without a stored login the road ends in a
  // failure the status block reads, and the engine is never asked.
  EXPECT_EQ(title(), QStringLiteral("Not protected"));
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_TRUE(waitFor([&] { return title() != QStringLiteral("Not protected"); })) << title().toStdString();
  int connects = -1;
  stage.onCore([&] { connects = stage.engine->connects; });
  EXPECT_EQ(connects, 0);
}

}  // namespace
}  // namespace qb::app::testing
