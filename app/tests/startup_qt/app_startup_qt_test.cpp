// The start-up, on the offscreen platform and under Xvfb (where the window
// is also saved as a PNG file): the order of its steps, the start line in
// the log, the container, a failing shell and a failing secret store, and
// a language switch reaching the window and the tray.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QIcon>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/connection/late_helper_engine.hpp"
#include "app/desktop/app_icon.hpp"
#include "app/desktop/autostart_entry.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/startup/app_startup.hpp"
#include "app/startup/display_check.hpp"
#include "app/startup/start_reads.hpp"
#include "app/tests/fake_env.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/popover/popover_panel.hpp"
#include "app/ui/root/root_view.hpp"
#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/keyring_daemon.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_secret/secret_service_store.hpp"

namespace qb::app {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A secret store whose every call fails, as a stopped keyring does.
class FailingSecureStore : public SecureStore {
 public:
  std::optional<std::string> read(std::string_view) override { throw std::runtime_error("no keyring"); }
  void write(std::string_view, std::string_view) override { throw std::runtime_error("no keyring"); }
  void remove(std::string_view) override { throw std::runtime_error("no keyring"); }
};

class ThrowingShell : public DesktopShell {
 public:
  using DesktopShell::DesktopShell;
  void start(bool, Done) override { throw std::runtime_error("no shell at https://shell.example.com/x"); }
};

// A shell whose tray-host check answers `tray` at once.
std::unique_ptr<DesktopShell> shellWithTray(AppWindow& window, ShellHost host, const std::string& language,
                                            ServerChoice server, bool tray) {
  host.checkTrayHost = [tray](std::function<void(bool)> done) { done(tray); };
  return std::make_unique<DesktopShell>(window, std::move(host), language, server);
}

struct StartupFixture {
  testing::TempDir dir{"qb-app-start"};
  std::map<std::string, std::string> env{{"HOME", dir.path() + "/home"},
                                         {"XDG_STATE_HOME", dir.path() + "/state"},
                                         {"XDG_DATA_HOME", dir.path() + "/data"},
                                         {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                         {"LANG", "ro_RO.UTF-8"}};
  std::mutex mutex;
  std::vector<std::string> steps;

  StartupHooks hooks() {
    StartupHooks h;
    h.getenvFn = fake::envFrom(env);
    h.makeSecrets = [] { return std::make_shared<MemorySecureStore>(); };
    h.trace = [this](std::string_view step) {
      std::lock_guard lock(mutex);
      steps.emplace_back(step);
    };
    // No helper here: the link fails at once and the unavailable engine is
    // chosen.
    h.engineChoice.connector = []() -> boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> {
      throw std::runtime_error("no helper");
      co_return nullptr;
    };
    return h;
  }

  // The hooks of a user who signed in before: the login in the secret store.
  StartupHooks storedLoginHooks() {
    auto h = hooks();
    h.makeSecrets = [] {
      auto store = std::make_shared<MemorySecureStore>();
      CredentialsStore(*store).save({"user@example.com", "pw-123456"});
      return store;
    };
    return h;
  }
  std::vector<std::string> stepsSoFar() {
    std::lock_guard lock(mutex);
    return steps;
  }
  std::string logText() { return readFile(dir.path() + "/state/quillbarrow/app.log"); }
};

bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QTest::qWait(10);
  return done();
}

// Under Xvfb (QB_APP_SHOTS names the folder): the window as the X server
// shows it, saved as a PNG file whose path is printed.
void saveShot(QWidget& window, const char* name) {
  const char* folder = std::getenv("QB_APP_SHOTS");
  if (!folder || !*folder) return;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(100);
  QString path = QString::fromUtf8(folder) + QStringLiteral("/") + QString::fromUtf8(name);
  ASSERT_TRUE(window.screen()->grabWindow(window.winId()).save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
}

TEST(AppStartup, RunsItsStepsInOrderAndWritesTheStartLine) {
  StartupFixture f;
  AppStartup startup(f.hooks());
  startup.start({});
  ASSERT_TRUE(waitFor([&] {
    auto steps = f.stepsSoFar();
    return startup.started();
  }));
  const std::vector<std::string> expected{"log",
                                          "start line",
                                          "licences",
                                          "legacy credentials",
                                          "preferences",
                                          "engine",
                                          "television",
                                          "device facts",
                                          "container",
                                          "device power",
                                          "stored credentials",
                                          "desktop shell",
                                          "support janitor",
                                          "root view"};
  EXPECT_EQ(f.stepsSoFar(), expected);
  EXPECT_NE(f.logText().find(" app start 6.2.2 (102) args []\n"), std::string::npos) << f.logText();
  EXPECT_TRUE(startup.window().isVisible());
  EXPECT_TRUE(startup.loginScreenShown());
  // The container with the five overrides: settings store, engine (no
  // helper: the unavailable one), television flag, device facts, shell.
  const AppContainer* container = startup.container();
  ASSERT_NE(container, nullptr);
  EXPECT_NE(container->deps.settings, nullptr);
  auto* late = dynamic_cast<LateHelperEngine*>(container->deps.engine.get());
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(late->found());
  EXPECT_FALSE(container->deps.television);
  EXPECT_EQ(container->deps.device.form, "desktop");
  EXPECT_NE(container->shell, nullptr);
  EXPECT_EQ(container->deps.platform, HostPlatform::linux);
  EXPECT_FALSE(container->deps.storeBuild);
  EXPECT_TRUE(container->uriOpener && container->urlLauncher);
  // The controller's first snapshot reaches the window on the GUI thread.
  EXPECT_TRUE(waitFor([&] { return startup.bridge().latest() != nullptr; }));
  // The line test stands beside the controller.
  EXPECT_NE(startup.lineTest(), nullptr);
  saveShot(startup.window(), "startup-window.png");
}

// The task bar finds the app's icon on its windows and ties them to the
// menu entry by the desktop file name.
TEST(AppStartup, TheWindowsCarryTheAppsIconAndItsDesktopFileName) {
  StartupFixture f;
  AppStartup startup(f.hooks());
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("quillbarrow-app"));
  EXPECT_EQ(QGuiApplication::desktopFileName() + QStringLiteral(".desktop"),
            QString::fromLatin1(kAutostartFileName.data(), static_cast<int>(kAutostartFileName.size())));
  const QIcon icon = startup.window().windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (const int side : kAppIconSizes) {
    EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    EXPECT_EQ(icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32),
              appIconImage(side).convertToFormat(QImage::Format_ARGB32))
        << side;
  }
  // A dialog's window, made later, has it too.
  QWidget dialog;
  EXPECT_EQ(dialog.windowIcon().availableSizes(), sizes);
}

// The icon draws each size when it is asked for; it answers as the icon of
// the installed bitmaps does: sizes between and beyond them, and the
// styled looks of the other modes.
TEST(AppStartup, TheAppsIconAnswersAsAnIconOfItsBitmaps) {
  QIcon bitmaps;
  for (const int side : kAppIconSizes) bitmaps.addPixmap(QPixmap::fromImage(appIconImage(side)));
  const QIcon icon = appIcon();
  const QSize asked[] = {{16, 16},   {20, 20},   {40, 40},   {48, 48},
                         {100, 100}, {256, 256}, {300, 300}, {64, 32}};
  const QIcon::Mode modes[] = {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected};
  for (const QSize& size : asked) {
    for (const QIcon::Mode mode : modes) {
      const auto label = std::to_string(size.width()) + "x" + std::to_string(size.height()) + " mode " +
                         std::to_string(static_cast<int>(mode));
      EXPECT_EQ(icon.actualSize(size, mode), bitmaps.actualSize(size, mode)) << label;
      const QImage got = icon.pixmap(size, 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
      const QImage want = bitmaps.pixmap(size, 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
      EXPECT_EQ(got.size(), want.size()) << label;
      EXPECT_TRUE(got == want) << label;
    }
  }
  for (const QIcon::Mode mode : modes)
    for (const QIcon::State state : {QIcon::Off, QIcon::On})
      EXPECT_EQ(icon.availableSizes(mode, state), bitmaps.availableSizes(mode, state)) << mode << state;
}

// Setting none on a Romanian system, then "en", then "ro": the window and
// the tray menu follow each change without a restart.
TEST(AppLanguage, ASwitchFromEnToRoReachesTheWindowAndTheTray) {
  StartupFixture f;
  auto hooks = f.hooks();
  DesktopShell* shell = nullptr;
  hooks.makeShell = [&shell](AppWindow& window, ShellHost host, const std::string& language,
                             ServerChoice server) {
    auto made = shellWithTray(window, std::move(host), language, server, true);
    shell = made.get();
    return made;
  };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  ASSERT_NE(shell, nullptr);
  auto shows = [&](const char* screen, const QStringList& menu) {
    return waitFor([&] { return startup.screenText() == screen && shell->menuTexts() == menu; });
  };
  // Signed out: open, the disabled toggle, the server submenu, quit.
  const QStringList romanian{QStringLiteral("Deschide Quillbarrow VPN"),
                             QStringLiteral("Autentifică-te pentru a te conecta"), QStringLiteral("Server"),
                             QStringLiteral("Ieșire")};
  const QStringList english{QStringLiteral("Open Quillbarrow VPN"), QStringLiteral("Log in to connect"),
                            QStringLiteral("Server"), QStringLiteral("Quit")};
  EXPECT_TRUE(shows("Autentificare", romanian)) << startup.screenText().toStdString();
  startup.changeSettings([](AppSettings s) {
    s.localeCode = "en";
    return s;
  });
  EXPECT_TRUE(shows("Log in", english)) << startup.screenText().toStdString();
  startup.changeSettings([](AppSettings s) {
    s.localeCode = "ro";
    return s;
  });
  EXPECT_TRUE(shows("Autentificare", romanian)) << startup.screenText().toStdString();
  EXPECT_EQ(startup.window().language(), "ro");
  saveShot(startup.window(), "startup-window-ro.png");
}

// Tells once when a widget's first paint event comes.
class FirstPaint : public QObject {
 public:
  FirstPaint(QWidget& widget, std::function<void()> seen) : _seen(std::move(seen)) {
    widget.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && _seen) {
      watched->removeEventFilter(this);
      std::exchange(_seen, nullptr)();
    }
    return false;
  }

 private:
  std::function<void()> _seen;
};

// Holds back a window's paints, ahead of its own filters, until `release`
// says so: the first frame then comes after whatever `release` waits for.
class PaintsHeldBack : public QObject {
 public:
  PaintsHeldBack(QWidget& window, std::function<bool()> release)
      : _window(window), _release(std::move(release)) {
    qApp->installEventFilter(this);
  }
  ~PaintsHeldBack() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &_window || event->type() != QEvent::Paint || _released) return false;
    _released = _release();
    return !_released;
  }

 private:
  QWidget& _window;
  std::function<bool()> _release;
  bool _released = false;
};

// The popover's panel is on no first frame and in no app whose popover was
// never opened: it is made at the popover's first opening, from the
// settings and the sign-in state of that moment (changes heard before it
// existed included), for a start with the window shown or behind the tray.
TEST(AppStartup, ThePopoverPanelIsMadeAtTheFirstOpeningWithTheLatestSettings) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "shown");
    StartupFixture f;
    // Signed in before: the sign-in state comes before the panel too.
    auto hooks = f.storedLoginHooks();
    DesktopShell* shell = nullptr;
    AppStartup* running = nullptr;
    hooks.makeShell = [&](AppWindow& window, ShellHost host, const std::string& language,
                          ServerChoice server) {
      auto made = shellWithTray(window, std::move(host), language, server, true);
      shell = made.get();
      // Before the window shows: the change comes before the panel exists.
      running->changeSettings([](AppSettings s) {
        s.server = ServerChoice::buc2;
        s.killSwitch = true;
        return s;
      });
      return made;
    };
    AppStartup startup(std::move(hooks));
    running = &startup;
    auto panel = [&]() -> PopoverPanel* {
      return shell ? shell->popover().findChild<PopoverPanel*>() : nullptr;
    };
    std::optional<bool> panelAtFirstPaint;
    FirstPaint watch(startup.window(), [&] { panelAtFirstPaint = panel() != nullptr; });
    PaintsHeldBack held(startup.window(), [&] { return shell && shell->loggedIn(); });
    startup.start(background ? std::vector<std::string>{"--background"} : std::vector<std::string>{});
    ASSERT_TRUE(waitFor([&] { return startup.started(); }));
    if (background) {
      EXPECT_FALSE(startup.window().isVisible());
    } else {
      ASSERT_TRUE(waitFor([&] {
        startup.window().update();
        return panelAtFirstPaint.has_value();
      }));
      EXPECT_FALSE(*panelAtFirstPaint);
    }
    ASSERT_TRUE(waitFor([&] { return shell->loggedIn(); }));
    // Settled, signed in, the settings heard: still no panel.
    QTest::qWait(300);
    EXPECT_EQ(panel(), nullptr);
    shell->onTrayLeftClick();
    ASSERT_TRUE(waitFor([&] { return shell->popover().isVisible(); }));
    ASSERT_NE(panel(), nullptr);
    // What it shows at once, before any later change could reach it.
    EXPECT_EQ(panel()->model().inputs().server, ServerChoice::buc2);
    EXPECT_TRUE(panel()->model().inputs().killSwitch);
    EXPECT_TRUE(panel()->model().inputs().loggedIn);
    EXPECT_EQ(panel()->language(), "ro");
    EXPECT_EQ(shell->popover().findChildren<PopoverPanel*>().size(), 1);
    // A change after it was made reaches it too.
    running->changeSettings([](AppSettings s) {
      s.server = ServerChoice::buc1;
      return s;
    });
    EXPECT_TRUE(waitFor([&] { return panel()->model().inputs().server == ServerChoice::buc1; }));
  }
}

// The window's first frame is its first page, the login page or the main
// screen as the stored login says: the page is in the window when the
// window's first paint comes. The device power's read (it starts programs)
// waits for that frame, or for none when the window starts hidden.
TEST(AppStartup, TheFirstFrameIsTheFirstPageAndThePowerReadComesAfterIt) {
  struct Case {
    const char* name;
    bool stored;
    bool background;
  };
  for (const Case& c : {Case{"no login", false, false}, Case{"stored login", true, false},
                        Case{"stored login, behind the tray", true, true}}) {
    SCOPED_TRACE(c.name);
    StartupFixture f;
    auto hooks = c.stored ? f.storedLoginHooks() : f.hooks();
    hooks.makeShell = [](AppWindow& window, ShellHost host, const std::string& language,
                         ServerChoice server) {
      return shellWithTray(window, std::move(host), language, server, true);
    };
    std::atomic<bool> painted{false};
    std::atomic<int> refreshes{0};
    std::atomic<bool> refreshedBeforePaint{false};
    hooks.refreshDevicePower = [&] {
      if (!painted) refreshedBeforePaint = true;
      ++refreshes;
    };
    AppStartup startup(std::move(hooks));
    std::optional<bool> pageAtFirstPaint;
    std::optional<bool> loginAtFirstPaint;
    FirstPaint watch(startup.window(), [&] {
      auto* page = startup.window().findChild<RootView*>();
      pageAtFirstPaint = page != nullptr;
      loginAtFirstPaint = page && page->loginPage() != nullptr;
      painted = true;
    });
    startup.start(c.background ? std::vector<std::string>{"--background"} : std::vector<std::string>{});
    ASSERT_TRUE(waitFor([&] { return startup.started() && refreshes.load() > 0; }));
    EXPECT_EQ(startup.loginScreenShown(), !c.stored);
    if (c.background) {
      EXPECT_FALSE(startup.window().isVisible());
      EXPECT_FALSE(pageAtFirstPaint.has_value());
    } else {
      ASSERT_TRUE(pageAtFirstPaint.has_value());
      EXPECT_TRUE(*pageAtFirstPaint);
      EXPECT_EQ(*loginAtFirstPaint, !c.stored);
      EXPECT_FALSE(refreshedBeforePaint);
    }
    QTest::qWait(50);
    EXPECT_EQ(refreshes.load(), 1);
  }
}

// What waits for a window's first frame runs after its first paint, in the
// order it was asked for (the start-up's marks before the work put after
// the frame later); what is asked once that paint came waits for the next.
TEST(FirstFrame, TasksRunAfterTheFirstPaintInTheOrderAsked) {
  QWidget window;
  window.resize(200, 100);
  std::vector<int> order;
  bool painted = false;
  FirstPaint paint(window, [&] { painted = true; });
  for (int i = 1; i <= 3; ++i)
    runAfterFirstFrame(window, [&, i] {
      order.push_back(painted ? i : -i);
      if (i == 1) runAfterFirstFrame(window, [&] { order.push_back(4); });
    });
  window.show();
  ASSERT_TRUE(waitFor([&] { return order.size() >= 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(waitFor([&] {
    window.update();
    return order.size() >= 4;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A window shown but never painted (minimised at its show without a
// compositor, or covered) still runs what waits for its first frame, once
// and in the order asked, a deadline after its show (not after the ask); a
// painted one runs it at the paint and not again at the deadline; dropped
// (a quit began) before either, none of it runs, a paint already seen
// included, and a task that drops them ends its batch. Without a deadline
// only a paint runs them.
TEST(FirstFrame, TasksRunOnceAtThePaintOrAtTheDeadlineAfterTheShowUnlessDropped) {
  using namespace std::chrono_literals;
  enum class Drop { no, beforeShow, afterShow, afterPaint, byFirstTask };
  struct Case {
    const char* name;
    bool painted;
    Drop drop;
    bool hasDeadline = true;
  };
  for (const Case& c : {Case{"painted", true, Drop::no}, Case{"never painted", false, Drop::no},
                        Case{"dropped before the show", false, Drop::beforeShow},
                        Case{"dropped after the show", false, Drop::afterShow},
                        Case{"dropped at the paint", true, Drop::afterPaint},
                        Case{"dropped by the first task", true, Drop::byFirstTask},
                        Case{"never painted, no deadline", false, Drop::no, false}}) {
    SCOPED_TRACE(c.name);
    // Long enough for a painted window's paint to come first on a busy
    // (or sanitized) run; short for the others, which wait it out.
    const std::chrono::milliseconds wait = c.painted ? 2000ms : 200ms;
    const std::chrono::milliseconds deadline = c.hasDeadline ? wait : 0ms;
    const bool runs = c.drop == Drop::no && c.hasDeadline;
    std::vector<int> expected;
    if (runs) expected = c.painted ? std::vector<int>{1, 2, 3} : std::vector<int>{-1, -2, -3};
    if (c.drop == Drop::byFirstTask) expected = {1};
    QWidget window;
    window.resize(200, 100);
    bool painted = false;
    // Installed before the watch, so it hears the paint after the watch did.
    FirstPaint paint(window, [&] {
      painted = true;
      if (c.drop == Drop::afterPaint) cancelFirstFrameTasks(window);
    });
    std::unique_ptr<PaintsHeldBack> held;
    if (!c.painted) held = std::make_unique<PaintsHeldBack>(window, [] { return false; });
    QElapsedTimer sinceShow;
    std::vector<int> order;
    std::vector<qint64> at;
    for (int i = 1; i <= 3; ++i)
      runAfterFirstFrame(
          window,
          [&, i] {
            order.push_back(painted ? i : -i);
            at.push_back(sinceShow.elapsed());
            if (i == 1 && c.drop == Drop::byFirstTask) cancelFirstFrameTasks(window);
          },
          deadline);
    // The deadline counts from the show, not from the ask.
    if (!c.painted) QTest::qWait(static_cast<int>(wait.count()) + 50);
    EXPECT_TRUE(order.empty());
    if (c.drop == Drop::beforeShow) cancelFirstFrameTasks(window);
    sinceShow.start();
    window.show();
    if (c.drop == Drop::afterShow) cancelFirstFrameTasks(window);
    if (!expected.empty()) ASSERT_TRUE(waitFor([&] { return order.size() >= expected.size(); }));
    while (sinceShow.elapsed() < wait.count() + 200) QTest::qWait(10);
    EXPECT_EQ(order, expected);
    if (!runs) continue;
    // A timer of the toolkit may fire a twentieth early.
    if (!c.painted)
      for (qint64 ms : at) EXPECT_GE(ms, deadline.count() * 9 / 10);
  }
}

// A benchmark's mark waits for a real paint while the app's tasks on the
// same window keep their deadline, whichever of the two was asked first;
// the paint, once let through, runs the mark.
TEST(FirstFrame, AWatchWithoutADeadlineAndTheAppsTasksDoNotJoin) {
  using namespace std::chrono_literals;
  for (const bool markFirst : {true, false}) {
    SCOPED_TRACE(markFirst ? "the mark asked first" : "the app's task asked first");
    QWidget window;
    window.resize(200, 100);
    bool release = false;
    PaintsHeldBack held(window, [&] { return release; });
    bool marked = false;
    bool ran = false;
    const auto mark = [&] {
      new FirstFrameWatch(
          window, [&] { marked = true; }, 0ms);
    };
    if (markFirst) mark();
    runAfterFirstFrame(
        window, [&] { ran = true; }, 200ms);
    if (!markFirst) mark();
    window.show();
    ASSERT_TRUE(waitFor([&] { return ran; }));
    QTest::qWait(100);
    EXPECT_FALSE(marked);
    release = true;
    window.update();
    EXPECT_TRUE(waitFor([&] { return marked; }));
  }
}

// The start's window shown but never painted: what waits for its first
// frame (the device power's read, the popover's native window) runs once, a
// deadline after the show; a quit begun before the deadline runs none of it.
TEST(AppStartup, WhatWaitsForAFrameNeverPaintedRunsAtTheDeadlineUnlessAQuitBegan) {
  using namespace std::chrono_literals;
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "a quit before the deadline" : "no quit");
    StartupFixture f;
    auto hooks = f.hooks();
    DesktopShell* shell = nullptr;
    hooks.makeShell = [&](AppWindow& window, ShellHost host, const std::string& language,
                          ServerChoice server) {
      auto made = shellWithTray(window, std::move(host), language, server, true);
      shell = made.get();
      return made;
    };
    QElapsedTimer sinceStart;
    std::atomic<int> refreshes{0};
    std::atomic<qint64> refreshedAt{0};
    hooks.refreshDevicePower = [&] {
      refreshedAt = sinceStart.elapsed();
      ++refreshes;
    };
    const auto deadline = 1000ms;
    hooks.firstFrameDeadline = deadline;
    AppStartup startup(std::move(hooks));
    PaintsHeldBack held(startup.window(), [] { return false; });
    sinceStart.start();
    startup.start({});
    ASSERT_TRUE(waitFor([&] { return startup.started(); }));
    ASSERT_TRUE(startup.window().isVisible());
    ASSERT_NE(shell, nullptr);
    // The quit must come before the deadline (counted from the show, which
    // comes after the start) or the case tests nothing: a slow run says so.
    if (quit) {
      ASSERT_LT(sinceStart.elapsed(), deadline.count()) << "the quit came after the deadline";
      startup.quit("test");
    }
    if (!quit) ASSERT_TRUE(waitFor([&] { return refreshes.load() > 0; }));
    while (sinceStart.elapsed() < deadline.count() + 500) QTest::qWait(10);
    EXPECT_EQ(refreshes.load(), quit ? 0 : 1);
    EXPECT_EQ(shell->popover().internalWinId() != 0, !quit);
    if (!quit) EXPECT_GE(refreshedAt.load(), deadline.count() * 9 / 10);
  }
}

// A secret store whose first read answers only once a file appears (at most
// 5 s), as the keyring's does off the caller's loop: the loop goes on.
class WaitingSecureStore : public MemorySecureStore {
 public:
  explicit WaitingSecureStore(std::string path) : _path(std::move(path)) {}
  boost::asio::awaitable<std::optional<std::string>> readAsync(std::string key) override {
    if (!_waited) {
      _waited = true;
      auto ex = co_await boost::asio::this_coro::executor;
      QElapsedTimer timer;
      timer.start();
      while (!std::filesystem::exists(_path) && timer.elapsed() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
      sawFile = std::filesystem::exists(_path);
    }
    co_return read(key);
  }
  std::atomic<bool> sawFile{false};

 private:
  std::string _path;
  bool _waited = false;
};

// The tray host is asked while the core thread's steps run, not after the
// stored login is read: the secret store's answer (which here waits for the
// check's program to run) comes only after the check ran, and the check's
// answer, once, reaches the shell, which then shows the tray.
TEST(AppStartup, TheTrayHostIsAskedBesideTheStartStepsAndTheShellGetsTheAnswer) {
  StartupFixture f;
  const std::string ran = f.dir.path() + "/tray-check-ran";
  const std::string program = f.dir.path() + "/tray-check";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho asked >> '" << ran << "'\necho '   boolean true'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto hooks = f.hooks();
  hooks.trayHostProgram = program;
  auto store = std::make_shared<WaitingSecureStore>(ran);
  hooks.makeSecrets = [store] { return store; };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_TRUE(store->sawFile);
  ASSERT_NE(startup.shell(), nullptr);
  EXPECT_TRUE(startup.shell()->trayAvailable());
  EXPECT_TRUE(startup.window().isVisible());
  EXPECT_EQ(readFile(ran), "asked\n");
  EXPECT_NE(f.logText().find("desktop shell: tray shown\n"), std::string::npos) << f.logText();
}

TEST(AppStartup, AFailingShellIsLoggedAndTheWindowStillShows) {
  StartupFixture f;
  auto hooks = f.hooks();
  hooks.makeShell = [](AppWindow& window, ShellHost host, const std::string& language, ServerChoice server) {
    return std::make_unique<ThrowingShell>(window, std::move(host), language, server);
  };
  AppStartup startup(std::move(hooks));
  startup.start({"--background"});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  std::string log = f.logText();
  EXPECT_NE(log.find(" desktop shell unavailable: no shell at https://peer "), std::string::npos) << log;
  EXPECT_EQ(log.find("shell.example.com"), std::string::npos) << log;
  EXPECT_NE(log.find("args [--background]"), std::string::npos) << log;
  EXPECT_TRUE(startup.window().isVisible());
}

// A keyring whose answer comes once `answerNow` says so, polled on the
// loop that asked.
class LateSecureStore : public MemorySecureStore {
 public:
  explicit LateSecureStore(std::function<bool()> answerNow) : _answerNow(std::move(answerNow)) {}
  boost::asio::awaitable<std::optional<std::string>> readAsync(std::string key) override {
    asked = true;
    auto ex = co_await boost::asio::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_answerNow() && std::chrono::steady_clock::now() < end)
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return read(key);
  }
  std::atomic<bool> asked = false;

 private:
  std::function<bool()> _answerNow;
};

// A quit at the very start (SIGTERM at log-out, moments after the start
// line) shuts the app down while the start-up's core steps still wait, here
// on the keyring, whose answer comes right after the shut down ran: the
// start ends where it is, with nothing made after the shut down began and
// nothing read that the shut down took.
TEST(AppStartup, AShutDownDuringTheStartEndsTheStartWhereItIs) {
  StartupFixture f;
  auto hooks = f.hooks();
  auto store = std::make_shared<LateSecureStore>([&f] {
    const auto steps = f.stepsSoFar();
    return std::find(steps.begin(), steps.end(), "shut down") != steps.end();
  });
  hooks.makeSecrets = [store] { return store; };
  {
    AppStartup startup(std::move(hooks));
    startup.start({});
    ASSERT_TRUE(waitFor([&] { return store->asked.load(); }));
  }
  const auto steps = f.stepsSoFar();
  const auto at = std::find(steps.begin(), steps.end(), "shut down");
  ASSERT_NE(at, steps.end());
  const std::vector<std::string> after(at + 1, steps.end());
  EXPECT_TRUE(after.empty()) << "steps after the shut down: " << ::testing::PrintToString(after);
}

// The first page is in the window at its show; no button of it takes the
// focus then (it would wear a focus ring before a key was pressed), while
// the login page's user name, which asks for it, still does.
TEST(AppStartup, TheFirstPageShowsWithNoButtonFocused) {
  for (const bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "main screen" : "login page");
    StartupFixture f;
    auto store = std::make_shared<MemorySecureStore>();
    if (signedIn) CredentialsStore(*store).save({"user@example.com", "pw-123456"});
    auto hooks = f.hooks();
    hooks.makeSecrets = [store] { return store; };
    AppStartup startup(std::move(hooks));
    startup.start({});
    ASSERT_TRUE(waitFor([&] { return startup.started(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&startup.window()));
    QTest::qWait(50);
    QWidget* focused = startup.window().focusWidget();
    if (signedIn) {
      EXPECT_TRUE(focused == nullptr || focused == &startup.window())
          << focused->metaObject()->className() << " " << focused->objectName().toStdString();
    } else {
      ASSERT_NE(focused, nullptr);
      EXPECT_TRUE(focused->inherits("QLineEdit")) << focused->metaObject()->className();
    }
  }
}

// A quit (a log-out moments after an autostart) while the shell's start
// waits for the fonts: when they come the app is on its way out, and no
// shell, tray or window is made.
TEST(AppStartup, AQuitWhileTheShellWaitsForTheFontsMakesNoShell) {
  StartupFixture f;
  std::promise<void> fonts;
  auto fontsLoaded = fonts.get_future().share();
  auto reads =
      std::make_unique<StartReads>([] { return std::make_shared<MemorySecureStore>(); },
                                   [fontsLoaded] { fontsLoaded.wait_for(std::chrono::seconds(10)); });
  AppStartup startup(f.hooks(), std::move(reads));
  startup.start({});
  ASSERT_TRUE(waitFor([&] {
    const auto steps = f.stepsSoFar();
    return std::find(steps.begin(), steps.end(), "stored credentials") != steps.end();
  }));
  // The core thread's last step hands the shell's start to the GUI thread,
  // where it waits for the fonts.
  QTest::qWait(100);
  startup.quit("test");
  fonts.set_value();
  QTest::qWait(300);
  const auto steps = f.stepsSoFar();
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "desktop shell"), steps.end())
      << ::testing::PrintToString(steps);
  EXPECT_EQ(startup.rootView(), nullptr);
  EXPECT_FALSE(startup.window().isVisible());
}

TEST(AppStartup, AFailingSecretStoreGivesTheLoginScreen) {
  StartupFixture f;
  auto hooks = f.hooks();
  hooks.makeSecrets = [] { return std::make_shared<FailingSecureStore>(); };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_TRUE(startup.loginScreenShown());
}

TEST(AppStartup, AStoredLoginGivesTheMainScreen) {
  StartupFixture f;
  AppStartup startup(f.storedLoginHooks());
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_TRUE(startup.rootView() != nullptr);
  EXPECT_FALSE(startup.loginScreenShown());
  // The stored password is masked in every scrubbed text of the run.
  const std::string scrubbed = scrubLogText("proxy said: wrong secret pw-123456 for alice");
  EXPECT_EQ(scrubbed.find("pw-123456"), std::string::npos) << scrubbed;
}

// A secret store whose every read fails with `kind`, as a keyring that is
// locked (its prompt dismissed), hung or gone.
class RefusingSecureStore : public MemorySecureStore {
 public:
  explicit RefusingSecureStore(SecureStoreError::Kind kind) : _kind(kind) {}
  std::optional<std::string> read(std::string_view) override {
    throw SecureStoreError(_kind, "refused (test)");
  }

 private:
  SecureStoreError::Kind _kind;
};

// The keyring that does not give the login at start: a locked or silent one
// keeps a user who was signed in (the account of the last sign-in cached);
// one that is gone, or a user who was not signed in, gives the login page.
TEST(AppStartup, AKeyringThatDoesNotAnswerKeepsTheUserAsTheyWere) {
  using Kind = SecureStoreError::Kind;
  struct Case {
    Kind kind;
    bool wasSignedIn;
    bool mainScreen;
  };
  for (const Case c : {Case{Kind::locked, true, true}, Case{Kind::timedOut, true, true},
                       Case{Kind::locked, false, false}, Case{Kind::unavailable, true, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + (c.wasSignedIn ? " signed in" : " signed out"));
    StartupFixture f;
    if (c.wasSignedIn) {
      const std::string path = f.dir.path() + "/data/quillbarrow/preferences.json";
      AccountInfo account;
      account.status = AccountStatus::active;
      account.checkedAt = std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow());
      SettingsStore(FilePreferences::open(path), path).saveAccountCache(account);
    }
    auto hooks = f.hooks();
    hooks.makeSecrets = [kind = c.kind] { return std::make_shared<RefusingSecureStore>(kind); };
    AppStartup startup(std::move(hooks));
    startup.start({});
    ASSERT_TRUE(waitFor([&] { return startup.started(); }));
    EXPECT_EQ(startup.loginScreenShown(), !c.mainScreen);
    EXPECT_TRUE(startup.rootView() != nullptr);
  }
}

// The stored login is read beside the steps before its own (the keyring's
// answer is a bus round trip or more), and its own step still gives what
// was read: the read began before the engine's step, the main screen shows.
// The read begins when the start-up is made, so it may well come before
// the first step is recorded: only that it came, and before the engine, is
// asserted.
TEST(AppStartup, TheStoredLoginIsReadBesideTheEarlierStepsAndStillGivesTheMainScreen) {
  StartupFixture f;
  struct RecordingStore : MemorySecureStore {
    std::function<void()> onRead;
    std::optional<std::string> read(std::string_view key) override {
      if (onRead) std::exchange(onRead, {})();
      return MemorySecureStore::read(key);
    }
  };
  auto store = std::make_shared<RecordingStore>();
  CredentialsStore(*store).save({"user@example.com", "pw-123456"});
  std::vector<std::string> stepsAtRead;
  std::atomic<bool> readSeen = false;
  store->onRead = [&] {
    stepsAtRead = f.stepsSoFar();
    readSeen = true;
  };
  auto hooks = f.hooks();
  hooks.makeSecrets = [store] { return store; };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_TRUE(readSeen);
  EXPECT_EQ(std::find(stepsAtRead.begin(), stepsAtRead.end(), "engine"), stepsAtRead.end())
      << ::testing::PrintToString(stepsAtRead);
  EXPECT_FALSE(startup.loginScreenShown());
  EXPECT_TRUE(waitFor([&] { return startup.container()->deps.loggedIn->value(); }));
}

// The app begins the stored login's read before the toolkit starts: the
// start-up takes that read and its thread as they are (its own secret store
// is never made), and the answer, in before the start-up existed, still
// gives the main screen at its own step.
TEST(AppStartup, TheStoredLoginReadBegunBeforeTheStartUpIsTheOneItTakes) {
  StartupFixture f;
  struct CountingStore : MemorySecureStore {
    std::atomic<int> reads = 0;
    std::optional<std::string> read(std::string_view key) override {
      ++reads;
      return MemorySecureStore::read(key);
    }
  };
  auto store = std::make_shared<CountingStore>();
  CredentialsStore(*store).save({"user@example.com", "pw-123456"});
  auto reads = std::make_unique<StartReads>([store] { return store; });
  // Both entries read (the user name, then the password) before the
  // start-up is made.
  ASSERT_TRUE(waitFor([&] { return store->reads.load() == 2; }));
  auto hooks = f.hooks();
  bool ownStoreMade = false;
  hooks.makeSecrets = [&ownStoreMade] {
    ownStoreMade = true;
    return std::make_shared<FailingSecureStore>();
  };
  AppStartup startup(std::move(hooks), std::move(reads));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_FALSE(ownStoreMade);
  EXPECT_FALSE(startup.loginScreenShown());
  EXPECT_TRUE(waitFor([&] { return startup.container()->deps.loggedIn->value(); }));
  // The login read early is a secret of the log as one read at its step is.
  const std::string scrubbed = scrubLogText("proxy said: wrong secret pw-123456 for alice");
  EXPECT_EQ(scrubbed.find("pw-123456"), std::string::npos) << scrubbed;
}

// A settings change that cannot be written (the file's folder refuses every
// new file, as a full disk does) stays in force for the run: the store every
// connect reads holds it, not only the screens. The user is told once, in the
// app's language, that it will not survive a restart.
TEST(AppStartup, AFailedSettingsSaveStaysInForceAndIsToldOnce) {
  StartupFixture f;
  AppStartup startup(f.storedLoginHooks());
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  const std::string path = f.dir.path() + "/data/quillbarrow/preferences.json";
  const std::string before = readFile(path);
  ASSERT_FALSE(before.empty());
  // The writer's old temporary name taken by a folder it cannot remove.
  std::filesystem::create_directories(path + ".tmp/blocked");
  const AppContainer* container = startup.container();
  ASSERT_TRUE(container && container->deps.settings);
  startup.changeSettings([](const AppSettings& s) { return s.copyWith({.killSwitch = true}); });
  ASSERT_TRUE(waitFor([&] { return !startup.window().noticeText().isEmpty(); }));
  EXPECT_EQ(
      startup.window().noticeText().toStdString(),
      "Setarea nu a putut fi salvată. Se aplică până închizi aplicația, dar nu va rămâne după o repornire.");
  EXPECT_TRUE(container->deps.settings->load().killSwitch);
  EXPECT_EQ(readFile(path), before);

  // The next failing change is not told again.
  SnackBar::current(&startup.window())->dismiss();
  startup.changeSettings([](const AppSettings& s) { return s.copyWith({.publicDns = true}); });
  ASSERT_TRUE(waitFor([&] { return container->deps.settings->load().publicDns; }));
  QTest::qWait(200);
  EXPECT_TRUE(startup.window().noticeText().isEmpty());
  const std::string log = f.logText();
  std::size_t told = 0;
  for (auto at = log.find("settings: not saved"); at != std::string::npos;
       at = log.find("settings: not saved", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log;

  // Once the folder takes files again, the next save writes both changes.
  std::filesystem::remove_all(path + ".tmp");
  startup.changeSettings([](const AppSettings& s) { return s; });
  ASSERT_TRUE(waitFor([&] { return readFile(path) != before; }));
  const AppSettings written = SettingsStore(FilePreferences::open(path), path).load();
  EXPECT_TRUE(written.killSwitch);
  EXPECT_TRUE(written.publicDns);
}

TEST(AppStartup, QtErrorsAndExceptionsOfEventHandlersReachTheLog) {
  StartupFixture f;
  AppStartup startup(f.hooks());
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  qCritical("painting failed");
  QTimer::singleShot(0, [] { throw std::runtime_error("thrown in a slot"); });
  ASSERT_TRUE(waitFor([&] { return f.logText().find("UNCAUGHT: thrown in a slot") != std::string::npos; }));
  EXPECT_NE(f.logText().find(" QT ERROR: painting failed\n"), std::string::npos) << f.logText();
}

TEST(UriOpeners, TheOpenerAnswersFalseOnAFailureTheLauncherLetsItThrough) {
  struct Case {
    std::function<bool(const QUrl&)> handler;
    bool opened;
    bool launcherThrows;
  };
  const Case cases[] = {
      {[](const QUrl&) { return true; }, true, false},
      {[](const QUrl&) { return false; }, false, false},
      {[](const QUrl&) -> bool { throw std::runtime_error("no handler"); }, false, true},
  };
  for (const auto& c : cases) {
    QUrl seen;
    auto handler = [&](const QUrl& uri) {
      seen = uri;
      return c.handler(uri);
    };
    EXPECT_EQ(makeUriOpener(handler)("https://site.example.org/privacy-policy/"), c.opened);
    EXPECT_EQ(seen, QUrl(QStringLiteral("https://site.example.org/privacy-policy/")));
    auto launch = [&] { makeUrlLauncher(handler)("https://site.example.org/terms-and-conditions/"); };
    if (c.launcherThrows)
      EXPECT_THROW(launch(), std::runtime_error);
    else
      EXPECT_NO_THROW(launch());
  }
}

// An error that ends the process reaches the log before the abort.
TEST(CatchErrorsDeathTest, AnErrorThatEndsTheProcessIsLoggedFirst) {
  // Forked ("fast"), so that the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir{"qb-app-terminate"};
  const std::string path = dir.path() + "/app.log";
  EXPECT_DEATH(
      {
        appLog().init(path);
        catchErrors();
        try {
          throw std::runtime_error("escaped at https://vpn.example.com/x");
        } catch (...) {
          std::terminate();
        }
      },
      "");
  std::string log = readFile(path);
  EXPECT_NE(log.find(" UNCAUGHT: escaped at https://peer "), std::string::npos) << log;
  EXPECT_EQ(log.find("vpn.example.com"), std::string::npos) << log;
}

bool secretServiceOwned() {
  auto reply = QDBusConnection::sessionBus().interface()->isServiceRegistered(
      QStringLiteral("org.freedesktop.secrets"));
  return reply.isValid() && reply.value();
}

// A login stored in the keyring, then the keyring stopped: the real secret
// store fails and start-up gives the login screen. Only on the private bus
// of its CTest entry, never on the keyring of whoever runs the program.
TEST(AppStartupKeyring, AStoppedKeyringGivesTheLoginScreen) {
  if (!std::getenv("QB_APP_KEYRING_TEST"))
    GTEST_SKIP() << "runs only on its private bus (ctest -R app_keyring)";
  StartupFixture f;
  {
    qb::testing::KeyringDaemon daemon(f.dir.path() + "/keyring", "keyring-test-password");
    ASSERT_TRUE(waitFor([] { return secretServiceOwned(); }));
    SecretServiceStore secrets;
    CredentialsStore(secrets).save({"user@example.com", "pw-123456"});
    ASSERT_TRUE(CredentialsStore(secrets).load());
  }
  ASSERT_TRUE(waitFor([] { return !secretServiceOwned(); }));
  auto hooks = f.hooks();
  hooks.makeSecrets = [] {
    return std::make_shared<SecretServiceStore>(SecretServiceStore::Options{std::chrono::seconds(2)});
  };
  AppStartup startup(std::move(hooks));
  startup.start({});
  ASSERT_TRUE(waitFor([&] { return startup.started(); }));
  EXPECT_TRUE(startup.loginScreenShown());
  // Nobody counts as signed in, which is what an auto-connect waits for;
  // the connection stays down.
  EXPECT_FALSE(startup.container()->deps.loggedIn->value());
  QTest::qWait(300);
  EXPECT_EQ(startup.window().stateText(), QStringLiteral("disconnected"));
}

// The display check's connection stays open until the start-up is made
// (the toolkit has its own by then): an X server whose only client leaves
// resets itself, and the toolkit's connection would wait for it.
TEST(DisplayCheck, TheConnectionThatAnsweredIsHeldUntilTheStartUpIsMade) {
  if (!xDisplayAnswers(std::nullopt)) GTEST_SKIP() << "needs an X display (integration.app_startup_xvfb)";
  EXPECT_TRUE(displayCheckHeld());
  {
    StartupFixture f;
    AppStartup startup(f.hooks());
    EXPECT_FALSE(displayCheckHeld());
  }
  EXPECT_FALSE(xDisplayAnswers(std::string(":1987")));
  EXPECT_FALSE(displayCheckHeld());
}

TEST(WindowShell, BackgroundHidesTheWindowOnlyBehindATray) {
  struct Case {
    bool tray, background, visible;
  };
  const Case cases[] = {{true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}};
  for (const auto& c : cases) {
    ViewStateBridge bridge;
    AppWindow window(bridge);
    auto shell = shellWithTray(window, {}, "ro", ServerChoice::automatic, c.tray);
    bool done = false;
    shell->start(c.background, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(window.isVisible(), c.visible) << c.tray << c.background;
    EXPECT_EQ(shell->trayAvailable(), c.tray);
  }
}

}  // namespace
}  // namespace qb::app

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  qb::app::QuillbarrowApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
