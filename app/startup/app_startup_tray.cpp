// The start-up's desktop shell and tray, on the GUI thread: the shell over
// the window, the tray-host check begun with the start, what the shell asks
// of the core thread, and the popover's quick panel.

#include <QDBusConnection>
#include <QMetaObject>

#include "app/connection/connection_controller.hpp"
#include "app/connection/quick_actions.hpp"
#include "app/desktop/tray_host_check.hpp"
#include "app/desktop/tray_host_watch.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/startup/app_startup.hpp"
#include "app/ui/popover/popover_panel.hpp"
#include "app/ui/root/root_view.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

// Step 15, on the GUI thread.
void AppStartup::_startShell(bool background, bool loggedIn, bool autoConnect, const std::string& language,
                             ServerChoice server, UrlLauncher launcher) {
  // A quit (a log-out moments after an autostart) may come while this step
  // waits for the fonts: the app is on its way out, so no shell, tray or
  // window is made.
  if (_quitting) return;
  _traceStep("desktop shell");
  _setWindowLanguage(language);
  _shellServer = server;
  // The first page is in the window before the shell shows it, so that the
  // window's first frame is the page (not the empty window, with the page
  // in a second paint). It starts in the root view's step.
  if (!_root && !_firstPage) {
    _firstPage = new RootView(*_actions, _window->language(), loggedIn, autoConnect, std::move(launcher),
                              _window.get());
    _window->setPage(_firstPage);
    // The window holds the focus itself at its show, as it did when the
    // page came after the show: the toolkit would hand it to the first
    // button, which would wear a focus ring before a key was pressed. A
    // page that asks for the focus when shown (the login's user name) still
    // gets it.
    _window->setFocus(Qt::OtherFocusReason);
  }
  auto failed = [this, loggedIn, autoConnect] {
    _shell.reset();
    appLog().write("desktop shell unavailable: " + scrubLogText(errorText(std::current_exception())));
    // Without a shell nothing else shows the window.
    _window->show();
    _shellStarted(loggedIn, autoConnect);
  };
  try {
    _shell = _hooks.makeShell ? _hooks.makeShell(*_window, _shellHost(), language, server)
                              : std::make_unique<DesktopShell>(*_window, _shellHost(), language, server);
    QObject::connect(&_bridge, &ViewStateBridge::viewStateChanged, _shell.get(),
                     [shell = _shell.get()](const ViewSnapshot& snapshot) { shell->setViewState(snapshot); });
    if (_bridge.latest()) _shell->setViewState(_bridge.latest());
    _shell->start(background, [this, loggedIn, autoConnect] { _shellStarted(loggedIn, autoConnect); });
  } catch (...) {
    // A start that fails after its window showed is still a failed shell.
    failed();
  }
}

void AppStartup::_shellStarted(bool loggedIn, bool autoConnect) {
  if (_shell && _channel) {
    _channel->setHandler(
        [shell = _shell.get()](std::string_view method) { shell->shellChannelCall(method); });
  }
  if (_shell) {
    // The popover's panel is built when the popover first opens, from what
    // the start-up has heard by then: an app whose popover is never opened
    // keeps none of its widgets or style caches.
    _shell->setPopoverContentMaker([this] { _startPopoverPanel(_window->language(), _shellServer); });
  }
  DesktopShell* shell = _shell.get();
  _core->post([this, shell, loggedIn, autoConnect] {
    _container->shell = shell;
    _startJanitorAndController();
    if (shell && _container->deps.loggedIn) {
      _loggedInSub = _container->deps.loggedIn->listen([this, shell](const bool&, const bool& next) {
        QMetaObject::invokeMethod(
            &_gui,
            [this, shell, next] {
              shell->setLoggedIn(next);
              if (_panel) _panel->setLoggedIn(next);
            },
            Qt::QueuedConnection);
      });
    }
    UrlLauncher launcher = _container->urlLauncher;
    QMetaObject::invokeMethod(
        &_gui, [this, loggedIn, autoConnect, launcher] { _runRootView(loggedIn, autoConnect, launcher); },
        Qt::QueuedConnection);
  });
}

// What the shell asks of the core thread: the tray-host check and the
// quick actions, each answered on the GUI thread.
ShellHost AppStartup::_shellHost() {
  ShellHost host;
  host.log = [](const std::string& line) { appLog().write(line); };
  // The flag is the controller's to read on the core thread; it is atomic.
  host.windowDrawn = [drawing = _uiDrawing](bool drawn) { drawing->set(drawn); };
  // The first check is the one begun with the start; its answer comes in a
  // later loop step, as an answer asked now would.
  host.checkTrayHost = [this](std::function<void(bool)> done) {
    if (!std::exchange(_earlyTrayAsked, false)) return _askTrayHost(std::move(done));
    if (!_earlyTrayAnswer) {
      _earlyTrayWaiter = std::move(done);
      return;
    }
    QMetaObject::invokeMethod(
        &_gui, [done = std::move(done), present = *_earlyTrayAnswer] { done(present); },
        Qt::QueuedConnection);
  };
  // The first watch is the one begun with the start, with what it told
  // before the shell listened.
  host.watchTrayHost = [this](std::function<void(bool)> changed) -> std::unique_ptr<QObject> {
    if (!_earlyTrayWatch) return watchTrayHost(QDBusConnection::sessionBus(), std::move(changed));
    _earlyTrayListener = changed;
    if (auto seen = std::exchange(_earlyTraySeen, std::nullopt)) changed(*seen);
    return std::move(_earlyTrayWatch);
  };
  // The quick actions live in the coroutine's frame, as long as it runs.
  host.toggle = [this] {
    _onController(
        [](Controller c) -> asio::awaitable<void> {
          QuickActions actions([c] { return c.get(); });
          co_await actions.toggle();
        },
        {});
  };
  host.useServer = [this](ServerChoice choice) {
    _onController(
        [choice](Controller c) -> asio::awaitable<void> {
          QuickActions actions([c] { return c.get(); });
          co_await actions.useServer(choice);
        },
        {});
  };
  // Every quit comes this way, the tray's and a signal's, with or without
  // the shell: what still waits for the first frame is dropped first.
  host.disconnectForQuit = [this](std::function<void()> done) {
    _dropFirstFrameTasks();
    _onController(
        [](Controller c) -> asio::awaitable<void> {
          QuickActions actions([c] { return c.get(); });
          co_await actions.disconnectForQuit();
        },
        std::move(done));
  };
  return host;
}

void AppStartup::_askTrayHost(std::function<void(bool)> done) {
  _core->post([this, done = std::move(done)]() mutable {
    if (!_runner) _runner = std::make_shared<SystemCommandRunner>();
    rt::spawn(_core->executor(),
              [this, runner = _runner, done = std::move(done)]() mutable -> asio::awaitable<void> {
                const bool present = co_await linuxTrayHostAvailable(*runner, _hooks.trayHostProgram);
                QMetaObject::invokeMethod(
                    &_gui, [done = std::move(done), present] { done(present); }, Qt::QueuedConnection);
              });
  });
}

// The shell asks for the tray host once the stored login is read; the
// check (a program run) then stood between the login and the first frame.
// Begun here it runs beside the core thread's steps. The watch begins
// first, as the shell's own does, so that a host that comes or goes
// between the two is still told.
void AppStartup::_startTrayHostCheck() {
  _earlyTrayWatch = watchTrayHost(QDBusConnection::sessionBus(), [this](bool present) {
    if (_earlyTrayListener) return _earlyTrayListener(present);
    _earlyTraySeen = present;
  });
  _earlyTrayAsked = true;
  _askTrayHost([this](bool present) {
    _earlyTrayAnswer = present;
    if (auto waiter = std::exchange(_earlyTrayWaiter, {})) waiter(present);
  });
}

// The quick panel in the popover, its calls posted to the core thread.
void AppStartup::_startPopoverPanel(const std::string& language, ServerChoice server) {
  if (_panel || !_shell || _quitting) return;
  PopoverCalls calls;
  ShellHost host = _shellHost();
  calls.toggle = host.toggle;
  calls.useServer = host.useServer;
  calls.disconnect = [this] {
    _onController([](Controller c) -> asio::awaitable<void> { co_await c->disconnect(); }, {});
  };
  calls.connectRestricted = [this] {
    _onController([](Controller c) -> asio::awaitable<void> { co_await c->connectRestricted(); }, {});
  };
  calls.declineRestricted = [this] {
    _onController(
        [](Controller c) -> asio::awaitable<void> {
          c->declineRestricted();
          co_return;
        },
        {});
  };
  DesktopShell* shell = _shell.get();
  calls.openApp = [shell] { shell->showMainWindow(); };
  // The main window first, then the settings page while signed in.
  calls.openSettings =
      popoverOpenSettings([shell](std::function<void()> done) { shell->showMainWindow(done); },
                          [this] {
                            RootView* root = _root;
                            return root && root->model().screen() == TopScreen::main;
                          },
                          [this] {
                            if (RootView* root = _root) root->openSettings();
                          });
  _panel = new PopoverPanel(std::move(calls), language);
  _panel->setServer(server);
  _panel->setKillSwitch(_shellKillSwitch);
  // The sign-in state the shell has heard so far: a change is not heard
  // again by a panel built after it.
  _panel->setLoggedIn(_shell->loggedIn());
  shell->setPopoverContent(_panel);
  QObject::connect(&_bridge, &ViewStateBridge::viewStateChanged, _panel,
                   [panel = _panel](const ViewSnapshot& snapshot) { panel->setViewState(snapshot); });
  if (_bridge.latest()) _panel->setViewState(_bridge.latest());
  // The live speed and the directory in memory, as the main screen gets them.
  QObject::connect(&_mainFeed, &MainFeed::speedChanged, _panel, [panel = _panel](const SpeedSnapshot& speed) {
    if (speed) panel->setSpeed(*speed);
  });
  QObject::connect(&_mainFeed, &MainFeed::factsChanged, _panel,
                   [panel = _panel](const MainFacts& facts) { panel->setDirectory(facts.directory); });
  if (const auto& speed = _mainFeed.speed()) _panel->setSpeed(*speed);
  if (_mainFeed.facts().directory) _panel->setDirectory(_mainFeed.facts().directory);
}

}  // namespace qb::app
