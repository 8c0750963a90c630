// The desktop shell on Qt's offscreen platform: the serial chain, the main
// window's bounds and maximised state across the popover, minimise, close,
// the tray click, the login change, the shell channel, quit once, and the
// tray rendered only when what it shows changed.

#include "app/desktop/desktop_shell.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/desktop/app_icon.hpp"
#include "app/desktop/tray_icons.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/ui/kit/brand_logo.hpp"

namespace qb::app {
namespace {

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(5);
  return done();
}

// Lets every queued step and render of the shell run.
void settle() { QTest::qWait(30); }

struct ShellFixture {
  QWidget window;
  std::vector<std::string> log;
  int toggles = 0;
  int quitDisconnects = 0;
  int exits = 0;
  std::vector<ServerChoice> serversUsed;
  std::vector<bool> drawn;
  std::function<void()> finishQuit;
  std::unique_ptr<DesktopShell> shell;

  // The tray host as the bus watch reports it; empty without a watch.
  std::function<void(bool)> trayHostChanged;
  QPointer<QObject> watch;

  explicit ShellFixture(bool tray, bool loggedIn = true, bool background = false, bool watched = false) {
    window.setGeometry(100, 100, 500, 600);
    ShellHost host;
    host.checkTrayHost = [tray](std::function<void(bool)> done) { done(tray); };
    if (watched) {
      host.watchTrayHost = [this](std::function<void(bool)> changed) {
        trayHostChanged = std::move(changed);
        auto object = std::make_unique<QObject>();
        watch = object.get();
        return object;
      };
      host.trayGrace = std::chrono::milliseconds(300);
    }
    host.log = [this](const std::string& line) { log.push_back(line); };
    host.toggle = [this] { ++toggles; };
    host.disconnectForQuit = [this](std::function<void()> done) {
      ++quitDisconnects;
      finishQuit = std::move(done);
    };
    host.exit = [this] { ++exits; };
    host.useServer = [this](ServerChoice choice) { serversUsed.push_back(choice); };
    host.windowDrawn = [this](bool d) { drawn.push_back(d); };
    shell = std::make_unique<DesktopShell>(window, std::move(host), "en", ServerChoice::automatic);
    shell->start(background, {});
    shell->setLoggedIn(loggedIn);
    settle();
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

TEST(DesktopShellChain, AStepThatThrowsIsLoggedAndTheNextOneRuns) {
  ShellFixture f(true);
  bool after = false;
  f.shell->showMainWindow([] { throw std::runtime_error("step broke"); });
  f.shell->showMainWindow([&] { after = true; });
  ASSERT_TRUE(waitFor([&] { return after; }));
  EXPECT_TRUE(f.logged("window step failed: step broke"));
}

TEST(DesktopShellPopover, OpenGivesBackTheBoundsAndTheMaximisedState) {
  ShellFixture f(true);
  f.window.showMaximized();
  ASSERT_TRUE(waitFor([&] { return f.window.isMaximized(); }));
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
  EXPECT_EQ(f.shell->mode(), ShellMode::popover);
  EXPECT_FALSE(f.window.isVisible());
  EXPECT_FALSE(f.window.isMaximized());
  ASSERT_TRUE(f.shell->normalBounds());
  EXPECT_EQ(*f.shell->normalBounds(), (Rect{100, 100, 600, 700}));
  EXPECT_EQ(f.shell->popover().size(), QSize(360, 560));

  f.shell->onTrayMenuItemClick("open");
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible(); }));
  EXPECT_EQ(f.shell->mode(), ShellMode::window);
  EXPECT_FALSE(f.shell->popover().isVisible());
  EXPECT_TRUE(waitFor([&] { return f.window.isMaximized(); }));
  EXPECT_EQ(f.window.normalGeometry(), QRect(100, 100, 500, 600));
}

// The popover's content is made at its first opening, before it shows, and
// never again: closed and opened again it keeps the same panel.
TEST(DesktopShellPopover, ItsContentIsMadeOnceJustBeforeTheFirstOpening) {
  ShellFixture f(true);
  int made = 0;
  QPointer<QWidget> panel;
  f.shell->setPopoverContentMaker([&] {
    ++made;
    EXPECT_FALSE(f.shell->popover().isVisible()) << "made before the popover shows";
    panel = new QPushButton(QStringLiteral("panel"));
    f.shell->setPopoverContent(panel);
  });
  settle();
  EXPECT_EQ(made, 0) << "a popover not yet opened holds no content";
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    f.shell->onTrayLeftClick();
    ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->parentWidget(), &f.shell->popover());
    EXPECT_TRUE(panel->isVisible());
    f.shell->onTrayMenuItemClick("open");
    ASSERT_TRUE(waitFor([&] { return !f.shell->popover().isVisible(); }));
  }
  EXPECT_EQ(made, 1);
}

// The popover's native window is made before its first opening but after
// the main window's first frame; at once when the window starts hidden.
TEST(DesktopShellPopover, ItsNativeWindowComesAfterTheFirstFrameOrAtOnceWhenHidden) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "shown");
    QWidget window;
    window.setGeometry(100, 100, 500, 600);
    ShellHost host;
    host.checkTrayHost = [](std::function<void(bool)> done) { done(true); };
    DesktopShell shell(window, std::move(host), "en", ServerChoice::automatic);
    shell.start(background, {});
    EXPECT_EQ(window.isVisible(), !background);
    EXPECT_EQ(shell.popover().internalWinId() != 0, background);
    EXPECT_TRUE(waitFor([&] { return shell.popover().internalWinId() != 0; }));
    EXPECT_FALSE(shell.popover().isVisible());
  }
}

// Escape hides the popover from wherever its focus is, and the next
// left click on the icon opens it again.
TEST(DesktopShellPopover, EscapeHidesItAndTheIconOpensItAgain) {
  ShellFixture f(true);
  auto* content = new QWidget;
  auto* button = new QPushButton(QStringLiteral("Connect"), content);
  f.shell->setPopoverContent(content);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.shell->onTrayLeftClick();
    ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !f.shell->popover().isVisible(); }));
    EXPECT_EQ(f.shell->mode(), ShellMode::popover);
    EXPECT_FALSE(f.window.isVisible());
    settle();
  }
}

TEST(DesktopShellPopover, OverAHiddenWindowTheOlderBoundsStay) {
  ShellFixture f(true);
  f.window.hide();
  f.window.setGeometry(300, 200, 400, 580);
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
  EXPECT_EQ(*f.shell->normalBounds(), (Rect{100, 100, 600, 700}));
  f.shell->showMainWindow();
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible(); }));
  EXPECT_EQ(f.window.geometry(), QRect(100, 100, 500, 600));
}

TEST(DesktopShellPopover, SignedOutTheClickOpensTheWindowAndASignOutLeavesThePopover) {
  ShellFixture out(true, false);
  out.window.hide();
  out.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return out.window.isVisible(); }));
  EXPECT_FALSE(out.shell->popover().isVisible());
  EXPECT_EQ(out.shell->lastTrayClick().action, TrayClickAction::showWindow);

  ShellFixture in(true, true);
  in.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return in.shell->popover().isVisible(); }));
  in.shell->setLoggedIn(false);
  ASSERT_TRUE(waitFor([&] { return in.window.isVisible(); }));
  EXPECT_EQ(in.shell->mode(), ShellMode::window);
  EXPECT_FALSE(in.shell->popover().isVisible());
}

TEST(DesktopShellPopover, ABlurHideIgnoresTheClickThatFollows) {
  ShellFixture f(true);
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
  f.shell->onWindowBlur();
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->lastTrayClick().sinceBlurHide.has_value(); }));
  EXPECT_EQ(f.shell->lastTrayClick().action, TrayClickAction::ignore);
  EXPECT_FALSE(f.shell->popover().isVisible());
  // The gap was cleared by that click: the next one opens it.
  f.shell->onTrayLeftClick();
  EXPECT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }))
      << name(f.shell->lastTrayClick().action) << " " << name(f.shell->mode());
}

TEST(DesktopShellWindow, MinimiseAndCloseFollowTheTrayAndTheLogin) {
  struct Case {
    bool tray, loggedIn;
    bool hiddenAfterMinimise, closeRefused;
  };
  const Case cases[] = {{true, true, true, true},
                        {true, false, false, true},
                        {false, true, false, false},
                        {false, false, false, false}};
  for (const Case& c : cases) {
    ShellFixture f(c.tray, c.loggedIn);
    f.window.showMinimized();
    settle();
    EXPECT_EQ(!f.window.isVisible(), c.hiddenAfterMinimise) << c.tray << c.loggedIn;
    EXPECT_TRUE(f.logged("window minimize (mode window)"));
    f.window.showNormal();
    settle();
    EXPECT_EQ(f.shell->onWindowClose(), c.closeRefused) << c.tray << c.loggedIn;
    settle();
    EXPECT_EQ(f.window.isVisible(), !c.closeRefused) << c.tray << c.loggedIn;
    EXPECT_TRUE(f.logged("window close (mode window, quitting false)"));
  }
}

// The host hears each change of whether the app is drawn: the window
// shown, minimised, the popover over the hidden window.
TEST(DesktopShellWindow, TheHostHearsWhetherTheAppIsDrawn) {
  ShellFixture f(true);
  ASSERT_FALSE(f.drawn.empty());
  EXPECT_TRUE(f.drawn.back()) << "started shown";
  // Minimised behind a tray, the window goes to the tray.
  f.window.showMinimized();
  ASSERT_TRUE(waitFor([&] { return !f.window.isVisible(); }));
  settle();
  EXPECT_FALSE(f.drawn.back());
  f.shell->showMainWindow();
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible(); }));
  settle();
  EXPECT_TRUE(f.drawn.back());
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
  settle();
  EXPECT_FALSE(f.window.isVisible());
  EXPECT_TRUE(f.drawn.back()) << "the popover is drawn";
  for (std::size_t i = 1; i < f.drawn.size(); ++i) EXPECT_NE(f.drawn[i], f.drawn[i - 1]) << "changes only";
}

TEST(DesktopShellQuit, QuitDisconnectsFirstAndEndsOnce) {
  ShellFixture f(true);
  f.shell->onTrayMenuItemClick("quit");
  f.shell->quit();
  EXPECT_EQ(f.quitDisconnects, 1);
  EXPECT_EQ(f.exits, 0);  // not before the disconnect ended
  f.shell->onTrayMenuItemClick("toggle");
  EXPECT_EQ(f.toggles, 0);  // a menu click during the quit does nothing
  ASSERT_TRUE(f.finishQuit);
  f.finishQuit();
  f.finishQuit();
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "quit from the tray menu"), 1);
  settle();
  EXPECT_EQ(f.shell->tray(), nullptr);
  EXPECT_FALSE(f.window.isVisible());
}

TEST(DesktopShellChannel, ReopenShowsTheWindowHiddenToTrayIsLoggedOthersDoNothing) {
  ShellFixture f(true);
  f.window.hide();
  f.shell->shellChannelCall("windowsPowerEvent");
  f.shell->shellChannelCall("");
  settle();
  EXPECT_FALSE(f.window.isVisible());
  f.shell->shellChannelCall("hiddenToTray");
  EXPECT_TRUE(f.logged("window hidden to the tray (mode window)"));
  f.shell->shellChannelCall("reopen");
  EXPECT_TRUE(waitFor([&] { return f.window.isVisible(); }));
}

TEST(DesktopShellTray, OnlyAChangeOfWhatItShowsIsSentAndBurstsCostOneRender) {
  ShellFixture f(true, false);
  const int icons = f.shell->iconSends();
  const int menus = f.shell->menuSends();
  ASSERT_EQ(icons, 1);
  auto view = [](VpnState state, bool busy) {
    auto s = std::make_shared<ConnectionViewState>();
    s->vpn.state = state;
    s->busy = busy;
    return ViewSnapshot(s);
  };
  f.shell->setViewState(view(VpnState::disconnected, false));
  f.shell->setSettings("en", ServerChoice::automatic);
  settle();
  EXPECT_EQ(f.shell->iconSends(), icons);
  EXPECT_EQ(f.shell->menuSends(), menus);
  // Three changes in one turn: one render, the last state's.
  f.shell->setViewState(view(VpnState::connecting, false));
  f.shell->setViewState(view(VpnState::connected, false));
  f.shell->setSettings("ro", ServerChoice::buc1);
  settle();
  EXPECT_EQ(f.shell->iconSends(), icons + 1);
  EXPECT_EQ(f.shell->menuSends(), menus + 1);
  EXPECT_EQ(f.shell->menuTexts().value(1), QStringLiteral("Deconectează"));
}

// The tray keeps one menu and its items for its whole life: a new menu makes
// the toolkit replace the bus object a tray host may be reading.
TEST(DesktopShellTray, TheMenuAndItsItemsStayAcrossChanges) {
  ShellFixture f(true, true);
  ASSERT_NE(f.shell->tray(), nullptr);
  QMenu* menu = f.shell->tray()->contextMenu();
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> before = menu->actions();
  auto connected = std::make_shared<ConnectionViewState>();
  connected->vpn.state = VpnState::connected;
  f.shell->setViewState(ViewSnapshot(connected));
  f.shell->setSettings("ro", ServerChoice::buc1);
  settle();
  EXPECT_EQ(f.shell->tray()->contextMenu(), menu);
  EXPECT_EQ(menu->actions(), before) << "a change of texts keeps the items";
  EXPECT_EQ(f.shell->menuTexts().value(1), QStringLiteral("Panou rapid"));
  // Signed out, the menu has fewer entries: the same menu, refilled.
  f.shell->setLoggedIn(false);
  settle();
  EXPECT_EQ(f.shell->tray()->contextMenu(), menu);
  EXPECT_LT(menu->actions().size(), before.size());
  f.shell->setLoggedIn(true);
  settle();
  EXPECT_EQ(f.shell->menuTexts().value(0), QStringLiteral("Deschide Quillbarrow VPN"));
}

// The server submenu's check items: the toolkit flips one on its click,
// yet the check stays on the chosen server until the setting changes.
TEST(DesktopShellTray, TheChosenServerStaysCheckedWhateverIsClicked) {
  ShellFixture f(true, true);
  ASSERT_NE(f.shell->tray(), nullptr);
  QMenu* menu = f.shell->tray()->contextMenu();
  ASSERT_NE(menu, nullptr);
  QMenu* servers = nullptr;
  for (QAction* action : menu->actions())
    if (action->objectName() == QStringLiteral("server")) servers = action->menu<QMenu*>();
  ASSERT_NE(servers, nullptr);
  auto item = [&](const char* key) {
    for (QAction* action : servers->actions())
      if (action->objectName() == QLatin1String(key)) return action;
    return static_cast<QAction*>(nullptr);
  };
  auto checked = [&] {
    QStringList keys;
    for (QAction* action : servers->actions())
      if (action->isChecked()) keys << action->objectName();
    return keys.join(QLatin1Char(','));
  };
  ASSERT_NE(item("server.automatic"), nullptr);
  ASSERT_EQ(checked(), QStringLiteral("server.automatic"));
  // The chosen one again: nothing asked, the check stays.
  item("server.automatic")->trigger();
  settle();
  EXPECT_EQ(checked(), QStringLiteral("server.automatic"));
  EXPECT_TRUE(f.serversUsed.empty());
  // Another one: asked for, and checked alone once the setting follows.
  item("server.buc1")->trigger();
  EXPECT_EQ(checked(), QStringLiteral("server.automatic")) << "until the setting changed";
  EXPECT_EQ(f.serversUsed, std::vector<ServerChoice>{ServerChoice::buc1});
  f.shell->setSettings("en", ServerChoice::buc1);
  settle();
  EXPECT_EQ(checked(), QStringLiteral("server.buc1"));
  item("server.buc1")->trigger();
  settle();
  EXPECT_EQ(checked(), QStringLiteral("server.buc1"));
  EXPECT_EQ(f.serversUsed.size(), 1u);
}

// Every asset path the tray and the logo go by names a file the build drew
// (and the package installs), with the very picture the app shows.
TEST(DesktopShellTrayHost, ALateHostGetsTheIconAndKeepsABackgroundWindowHidden) {
  ShellFixture f(false, true, true, true);
  ASSERT_TRUE(f.trayHostChanged);
  EXPECT_TRUE(f.logged("desktop shell: tray unavailable"));
  EXPECT_EQ(f.shell->tray(), nullptr);
  EXPECT_FALSE(f.window.isVisible());
  f.trayHostChanged(true);
  ASSERT_NE(f.shell->tray(), nullptr);
  EXPECT_TRUE(f.shell->tray()->isVisible());
  EXPECT_TRUE(f.shell->trayAvailable());
  EXPECT_TRUE(f.logged("desktop shell: tray shown"));
  EXPECT_EQ(f.shell->iconSends(), 1);
  EXPECT_EQ(f.shell->menuTexts().size(), 5);
  // Past the grace time the window stays behind the tray that came.
  QTest::qWait(600);
  EXPECT_FALSE(f.window.isVisible());
  // Close hides to the tray now.
  f.window.show();
  EXPECT_TRUE(f.shell->onWindowClose());
}

TEST(DesktopShellTrayHost, WithNoHostTheBackgroundWindowShowsAfterTheGrace) {
  ShellFixture f(false, true, true, true);
  EXPECT_FALSE(f.window.isVisible());
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible(); }));
  EXPECT_TRUE(f.logged("desktop shell: no tray, window shown"));
  // Without a tray a close ends the app.
  EXPECT_FALSE(f.shell->onWindowClose());
}

TEST(DesktopShellTrayHost, AHostThatComesAndGoesFiveTimesLeavesOneIconAndNoLeftovers) {
  ShellFixture f(true, true, false, true);
  std::vector<QPointer<QSystemTrayIcon>> trays;
  std::vector<QPointer<QMenu>> menus;
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(f.shell->tray(), nullptr);
    trays.emplace_back(f.shell->tray());
    menus.emplace_back(f.shell->tray()->contextMenu());
    f.trayHostChanged(false);
    EXPECT_EQ(f.shell->tray(), nullptr);
    EXPECT_FALSE(f.shell->trayAvailable());
    f.trayHostChanged(false);  // a second "gone" changes nothing
    f.trayHostChanged(true);
    f.trayHostChanged(true);  // nor does a second "came"
  }
  settle();
  for (const auto& tray : trays) EXPECT_TRUE(tray.isNull());
  for (const auto& menu : menus) EXPECT_TRUE(menu.isNull());
  ASSERT_NE(f.shell->tray(), nullptr);
  EXPECT_EQ(f.shell->menuTexts().size(), 5);
  // One icon per tray that came: the first and five more.
  EXPECT_EQ(f.shell->iconSends(), 6);
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "desktop shell: tray gone"), 5);
  f.shell.reset();
  EXPECT_TRUE(f.watch.isNull());
}

TEST(DesktopShellTrayHost, ATrayThatGoesBringsBackAHiddenWindowUnlessItReturns) {
  ShellFixture f(true, true, false, true);
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible(); }));
  // The popover open when the tray goes: the main window takes its place.
  f.shell->onTrayLeftClick();
  ASSERT_TRUE(waitFor([&] { return f.shell->popover().isVisible(); }));
  f.trayHostChanged(false);
  ASSERT_TRUE(waitFor([&] { return f.window.isVisible() && !f.shell->popover().isVisible(); }));
  EXPECT_EQ(f.shell->mode(), ShellMode::window);

  // Hidden to the tray, the tray back within the grace (a panel restart):
  // the window stays hidden.
  f.trayHostChanged(true);
  ASSERT_TRUE(f.shell->onWindowClose());
  ASSERT_TRUE(waitFor([&] { return !f.window.isVisible(); }));
  f.trayHostChanged(false);
  f.trayHostChanged(true);
  QTest::qWait(600);
  EXPECT_FALSE(f.window.isVisible());
  // The tray gone for good: the window shows after the grace.
  f.trayHostChanged(false);
  settle();
  EXPECT_FALSE(f.window.isVisible());
  EXPECT_TRUE(waitFor([&] { return f.window.isVisible(); }));
}

TEST(DesktopShellAssets, EveryNamedImageIsDrawnAtItsPath) {
  const char* root = std::getenv("QB_APP_ASSET_DIR");
  ASSERT_TRUE(root) << "the test runs with the build's asset tree";
  auto drawnAt = [&](std::string_view asset) {
    const std::string_view prefix = "assets/";
    EXPECT_TRUE(asset.starts_with(prefix)) << asset;
    const std::string path = std::string(root) + "/" + std::string(asset.substr(prefix.size()));
    return QImage(QString::fromStdString(path));
  };
  auto same = [](const QImage& file, const QImage& shown) {
    return file.convertToFormat(QImage::Format_ARGB32) == shown.convertToFormat(QImage::Format_ARGB32);
  };
  for (const auto state :
       {TrayIconState::connected, TrayIconState::connecting, TrayIconState::disconnected}) {
    SCOPED_TRACE(std::string(name(state)));
    const QImage file = drawnAt(TrayPresenter::iconAsset(state));
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ(file.size(), QSize(32, 32));
    EXPECT_TRUE(same(file, trayIconImage(state)));
  }
  for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
    const QImage file = drawnAt(brandLogoAsset(scheme));
    ASSERT_FALSE(file.isNull()) << brandLogoAsset(scheme);
    EXPECT_TRUE(same(file, brandLogoImage(scheme))) << brandLogoAsset(scheme);
  }
}

// A tray of 16 to 64 px takes a picture drawn at its own size: each size
// is offered, and each is the state's picture, not another's.
TEST(DesktopShellAssets, TheTrayIconComesAtEverySizeFrom16To64) {
  for (const auto state :
       {TrayIconState::connected, TrayIconState::connecting, TrayIconState::disconnected}) {
    SCOPED_TRACE(std::string(name(state)));
    const QIcon icon = trayIcon(state);
    const QList<QSize> sizes = icon.availableSizes();
    for (const int side : {16, 22, 24, 32, 48, 64}) {
      EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
      const QImage shown = icon.pixmap(QSize(side, side)).toImage();
      ASSERT_EQ(shown.size(), QSize(side, side)) << side;
      // The shield's middle is covered, its corner clear, at every size.
      EXPECT_GT(qAlpha(shown.pixel(side / 2, side * 3 / 4)), 200) << side;
      EXPECT_EQ(qAlpha(shown.pixel(0, side - 1)), 0) << side;
    }
    EXPECT_EQ(icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32),
              trayIconImage(state).convertToFormat(QImage::Format_ARGB32));
  }
  EXPECT_NE(trayIcon(TrayIconState::connected).pixmap(QSize(64, 64)).toImage(),
            trayIcon(TrayIconState::disconnected).pixmap(QSize(64, 64)).toImage());
}

// The tray's icon changes with every state: a picture it gave out (as the
// tray host asks for each size) is the asker's alone, not one the toolkit's
// pixmap cache keeps after the icon is replaced, where a day of changes
// would pile up.
TEST(DesktopShellAssets, AReplacedTrayIconLeavesNoPictureBehind) {
  for (const auto state :
       {TrayIconState::connected, TrayIconState::connecting, TrayIconState::disconnected}) {
    SCOPED_TRACE(std::string(name(state)));
    for (const int side : kTrayIconSides) {
      QPixmap given;
      {
        const QIcon icon = trayIcon(state);
        given = icon.pixmap(QSize(side, side));
      }
      EXPECT_EQ(given.size(), QSize(side, side)) << side;
      EXPECT_TRUE(given.isDetached()) << side;
    }
  }
  // The app's own icon likewise.
  QPixmap given = appIcon().pixmap(QSize(48, 48));
  EXPECT_TRUE(given.isDetached());
}

// The logo's mark is the app's icon (the menu's and the windows'): the same
// picture in the light look, the same outline in the dark one.
TEST(DesktopShellAssets, TheLogoCarriesTheAppsIcon) {
  const QImage icon = appIconImage(128).convertToFormat(QImage::Format_ARGB32);
  const QImage light =
      brandLogoImage(ColorScheme::light).copy(0, 0, 128, 128).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(light, icon);
  const QImage dark =
      brandLogoImage(ColorScheme::dark).copy(0, 0, 128, 128).convertToFormat(QImage::Format_ARGB32);
  int differ = 0;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      if (qAlpha(dark.pixel(x, y)) != qAlpha(icon.pixel(x, y))) ++differ;
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace qb::app

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  qb::app::QuillbarrowApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
