#include "app/startup/app_startup.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>

#include "app/about/licenses.hpp"
#include "app/actions/diagnostics_core_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/connection/quick_actions.hpp"
#include "app/desktop/app_icon.hpp"
#include "app/desktop/autostart_entry.hpp"
#include "app/desktop/tray_host_check.hpp"
#include "app/desktop/tray_host_watch.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/startup/display_check.hpp"
#include "app/startup/legacy_credentials.hpp"
#include "app/startup/start_line.hpp"
#include "app/startup/start_reads.hpp"
#include "app/ui/account/app_account_calls.hpp"
#include "app/ui/diagnostics/diagnostics_feed_source.hpp"
#include "app/ui/main/main_feed_source.hpp"
#include "app/ui/popover/popover_panel.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/settings/settings_feed_source.hpp"
#include "app/ui/support/support_upload_caller.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/account/account_service.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/engine/native_channel.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/prefs_guard.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/support/support_pending.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The log outlives everything, so the container holds it without owning it.
std::shared_ptr<AppLog> sharedAppLog() { return {std::shared_ptr<AppLog>(), &appLog()}; }

// True when a user name and a password are both stored; a store that fails
// counts as holding none, except a keyring that is locked (its unlock prompt
// dismissed) or did not answer in time: the user then stays as they were,
// signed in when the account of the last sign-in is still cached (a logout
// removes it), and a connect asks the keyring again.
asio::awaitable<bool> hasStoredCredentials(const rt::SharedTask<std::optional<Credentials>>& read,
                                           std::shared_ptr<SettingsStore> settings) {
  std::optional<SecureStoreError::Kind> unanswered;
  try {
    auto login = co_await read.wait();
    // The stored login is a secret of this run's log from the start.
    if (login) {
      registerLogSecret(login->password);
      registerLogName(login->username);
    }
    co_return login && !login->username.empty() && !login->password.empty();
  } catch (const SecureStoreError& e) {
    if (e.kind() != SecureStoreError::Kind::locked && e.kind() != SecureStoreError::Kind::timedOut)
      co_return false;
    unanswered = e.kind();
  } catch (...) {
    co_return false;
  }
  const bool wasSignedIn = settings && settings->loadAccountCache().has_value();
  appLog().write(std::string("stored credentials: the keyring ") +
                 (*unanswered == SecureStoreError::Kind::locked ? "is locked" : "did not answer") +
                 (wasSignedIn ? "; staying signed in" : ""));
  co_return wasSignedIn;
}

}  // namespace

AppStartup::AppStartup(StartupHooks hooks, std::unique_ptr<StartReads> reads) : _hooks(std::move(hooks)) {
  if (!_hooks.getenvFn) _hooks.getenvFn = [](const char* name) { return ::getenv(name); };
  // Every window (the main one, the popover, the dialogs) carries the app's
  // icon, and the desktop file name ties them to the menu entry, so a task
  // bar shows the installed icon and groups the windows under the app.
  QApplication::setWindowIcon(appIcon());
  QGuiApplication::setDesktopFileName(QStringLiteral("quillbarrow-app"));
  // The toolkit holds its own connection to the display now.
  releaseDisplayCheck();
  _window = std::make_unique<AppWindow>(_bridge);
  // The stored login's read runs from here on when the app did not begin
  // it before the toolkit.
  if (!reads) reads = std::make_unique<StartReads>(_hooks.makeSecrets);
  _core = reads->takeCore();
  _secrets = reads->secrets();
  _storedLogin = reads->storedLogin();
  _reads = std::move(reads);
  _actions = std::make_unique<CoreActions>(*_core, _gui, [this] { return _controller; });
  _diagActions = std::make_unique<CoreDiagnosticsActions>(
      *_core, _gui, [this] { return _controller; }, [this] { return _lineTest.get(); });
  _settingsActions = std::make_unique<CoreSettingsActions>(
      *_core, _gui, [this] { return _controller; }, [this] { return _settingsSource.get(); });
  _supportGate = std::make_shared<SupportCoreGate>(*_core);
  runAfterFirstFrame(*_window, [this] {
    _heapRelease.noteStarted();
    _core->post([this] { _firstFrameDrawn(); });
  });
  QObject::connect(&_bridge, &ViewStateBridge::viewStateChanged, &_heapRelease,
                   [this](const ViewSnapshot& snapshot) {
                     if (snapshot) _heapRelease.noteState(snapshot->vpn.state);
                   });
}

AppStartup::~AppStartup() {
  // The core's objects end on the core thread, before the thread does.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  _core->post([this, done] { _shutDown([done] { done->set_value(); }); });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) _core->stop();
  // A support page that outlives the core posts nothing to it.
  _supportGate->close();
  // The loop ends and its thread is joined while `_core` still names it: a
  // handler that runs meanwhile may read it (a reset empties the pointer
  // before the thread ends).
  _core->stop();
  _core->join();
  _core.reset();
}

void AppStartup::_traceStep(std::string_view step) const {
  if (_hooks.trace) _hooks.trace(step);
}

void AppStartup::start(const std::vector<std::string>& args) {
  _traceStep("log");
  appLog().init(appLogPath(_hooks.getenvFn));
  catchErrors();
  // A counted run of one error is written when the app is hidden, shown or
  // closed.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [] { appLog().flushRepeats(); });
  _traceStep("start line");
  appLog().write(appStartLine(args));
  _traceStep("licences");
  registerLicenses(appLicenses());
  bool background = hasBackgroundArg(args);
  _startTrayHostCheck();
  _core->post([this, background] { _coreSteps(background); });
  // While the core thread runs its steps the GUI thread would wait: the
  // font database (fontconfig's set-up and the default font's face), which
  // the first page's layout needs, is made meanwhile.
  QTimer::singleShot(0, &_gui, [] { (void)QFontMetrics(QApplication::font()).height(); });
}

// Steps 6 to 14, on the core thread.
void AppStartup::_coreSteps(bool background) {
  asio::co_spawn(
      _core->executor(),
      [this, background]() -> asio::awaitable<void> {
        // The stored login is being read since the start (StartReads),
        // beside the toolkit's start and the steps before its own, which
        // waits for it.
        if (_shuttingDown) co_return;
        _traceStep("legacy credentials");
        removeLegacyCredentials(legacyCredentialPaths(_hooks.getenvFn), appLog());
        _traceStep("preferences");
        auto file = desktopPrefsFile([this](const char* name) { return _hooks.getenvFn(name); });
        PrefsGuardHooks prefsHooks;
        prefsHooks.afterFirstFrame = [this](std::function<void()> task) {
          _whenFirstFrameDrawn(std::move(task));
        };
        auto prefs = openPrefsGuarded(file, prefsHooks, appLog());
        auto settings = std::make_shared<SettingsStore>(prefs, file, &appLog());
        settings->migrateProxyAutoDetect();
        _traceStep("engine");
        // Not a conditional expression: GCC 12 miscompiles a co_await in one.
        std::shared_ptr<VpnEngine> engine;
        if (_hooks.makeEngine)
          engine = _hooks.makeEngine(_core->executor());
        else
          engine = co_await resolveVpnEngine(_hooks.engineChoice);
        // A quit during the start (a signal at log-out) shut the app down
        // while this step waited: nothing more is made.
        if (_shuttingDown) co_return;
        _traceStep("television");  // never a television on Linux
        _traceStep("device facts");
        UnhandledNativeChannel system("net.quillbarrow/system");
        auto device = co_await loadDeviceInfo(system);
        if (_shuttingDown) co_return;
        _traceStep("container");
        // A test installation (the lab) names its own account service; the
        // log says so before the first call goes there.
        AccountService::Env accountEnv;
        for (const char* name : {"QB_ACCOUNT_ORIGIN", "QB_ACCOUNT_CA"})
          if (const char* value = _hooks.getenvFn(name)) accountEnv[name] = value;
        const auto account = AccountService::fromEnv(accountEnv);
        // The trust store is read off this loop once the first frame is
        // drawn, so that its parse (well over a hundred roots) takes no core
        // from the start; the first check or sign-in finds it there, and one
        // made before starts the read itself.
        HttpClientOptions tlsRoots;
        tlsRoots.extraRootsPem = account.extraRootsPem;
        _whenFirstFrameDrawn([tlsRoots] { prepareTlsContext(tlsRoots); });
        const auto accountHttp = account.clientFactory([](const std::string& line) { appLog().write(line); });
        _container = std::make_shared<AppContainer>(AppContainer{makeConnectionDeps(
            _core->executor(), {settings, engine, kIsTelevision, device, {account.origin, accountHttp}},
            _secrets, sharedAppLog(), [](std::string_view text) { return scrubLogText(text); })});
        _container->deps.appUiDrawingProvider = _uiDrawing;
        AccountWriteApiOptions writeOptions;
        writeOptions.base = ApiOrigin::appBase(account.origin);
        writeOptions.clientFactory = accountHttp;
        _container->accountWriteApi = makeAccountWriteApi(device, &appLog(), std::move(writeOptions));
        _container->writeProxy = makeWriteProxy(settings, _container->deps.credentials);
        _traceStep("device power");
        if (_hooks.refreshDevicePower) {
          _hooks.refreshDevicePower();
        } else if (auto monitor = _container->deps.devicePower) {
          rt::spawn(_core->executor(), [monitor]() -> boost::asio::awaitable<void> {
            co_await monitor->refresh(PowerRefresh{true, std::nullopt});
          });
        }
        _traceStep("stored credentials");
        const bool loggedIn = co_await hasStoredCredentials(*_storedLogin, settings);
        if (_shuttingDown) co_return;
        const AppSettings stored = settings->load();
        const bool autoConnect = stored.autoConnect;
        std::string language(resolveAppLanguage(stored.localeCode, systemLocale(_hooks.getenvFn)));
        _language = language;
        _server = stored.server;
        _killSwitch = stored.killSwitch;
        const ServerChoice server = stored.server;
        const bool killSwitch = stored.killSwitch;
        if (auto& controller = _container->deps.settingsController) {
          _languageSub = controller->observable().listen(
              [this](const AppSettings&, const AppSettings& next) { _followLanguage(next); });
          _saveFailureSub = controller->listenSaveFailures([this] { _settingsNotSaved(); });
        }
        QMetaObject::invokeMethod(
            &_gui,
            [this, background, loggedIn, autoConnect, language, server, killSwitch] {
              _shellKillSwitch = killSwitch;
              _startShell(background, loggedIn, autoConnect, language, server);
            },
            Qt::QueuedConnection);
      },
      [](std::exception_ptr error) {
        if (error) appLog().writeError("UNCAUGHT", errorText(error), "");
      });
}

// Step 15, on the GUI thread.
void AppStartup::_startShell(bool background, bool loggedIn, bool autoConnect, const std::string& language,
                             ServerChoice server) {
  _traceStep("desktop shell");
  _setWindowLanguage(language);
  _shellServer = server;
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
    // The popover's panel is on no first frame: it is built after the
    // window's (a second at most, so that a window that draws nothing yet
    // does not hold it back), or at once when the window starts hidden.
    if (_window->isVisible()) {
      auto build = [this] { _startPopoverPanel(_window->language(), _shellServer); };
      runAfterFirstFrame(*_window, build);
      QTimer::singleShot(kPopoverPanelLatest, &_gui, build);
    } else {
      _startPopoverPanel(_window->language(), _shellServer);
    }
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

void AppStartup::setShellChannel(ShellChannel* channel) { _channel = channel; }

void AppStartup::quit(std::string_view cause) {
  if (_quitting) return;
  _quitting = true;
  if (_shell) return _shell->quit(cause);
  // Before the shell runs, or without one: the same road without the tray.
  appLog().write("quit from " + std::string(cause));
  _shellHost().disconnectForQuit([] { QCoreApplication::quit(); });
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
  host.disconnectForQuit = [this](std::function<void()> done) {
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

void AppStartup::_onController(std::function<asio::awaitable<void>(Controller)> action,
                               std::function<void()> done) {
  _core->post([this, action = std::move(action), done = std::move(done)]() mutable {
    auto finish = [this, done = std::move(done)]() mutable {
      if (done) QMetaObject::invokeMethod(&_gui, std::move(done), Qt::QueuedConnection);
    };
    auto controller = _controller;
    if (!controller) return finish();
    rt::spawn(_core->executor(),
              [controller, action = std::move(action),
               finish = std::move(finish)]() mutable -> asio::awaitable<void> {
                try {
                  co_await action(controller);
                } catch (...) {
                  appLog().write("tray action failed: " + scrubLogText(errorText(std::current_exception())));
                }
                finish();
              });
  });
}

bool AppStartup::loginScreenShown() const { return _root && _root->loginPage(); }

QString AppStartup::screenText() const { return _root ? _root->mainButtonText() : QString(); }

void AppStartup::_setWindowLanguage(const std::string& language) {
  _window->setLanguage(language);
  if (_root) _root->setLanguage(language);
}

// Step 17, on the GUI thread.
void AppStartup::_runRootView(bool loggedIn, bool autoConnect, UrlLauncher launcher) {
  _traceStep("root view");
  if (!_root) {
    // A stored login gives the main screen; with `autoConnect` on it
    // connects once. Shown or hidden, it starts now.
    _root = new RootView(*_actions, _window->language(), loggedIn, autoConnect, std::move(launcher),
                         _window.get());
    _window->setPage(_root);
    _root->start();
  }
  // The container was made before this step was queued and no longer changes.
  if (RootView* root = _root; root && _container) {
    root->setAccountCalls(appAccountCalls(_core->executor(), _container->accountWriteApi,
                                          _container->writeProxy, *_actions, _gui,
                                          _container->deps.credentials));
    root->setMainSources(&_bridge, &_mainFeed, _container->uriOpener);
    root->setSettingsSources(_settingsActions.get(), &_settingsFeed);
    root->setAutostartDir(autostartDir([this](const char* name) { return _hooks.getenvFn(name); }));
    QObject::connect(root, &RootView::diagnosticsRequested, root, [this] { openDiagnostics(); });
  }
  _started = true;
  // A window that starts hidden draws no frame until it is opened; what
  // waits for the first frame does not wait for that.
  if (!_window->isVisible()) _core->post([this] { _firstFrameDrawn(); });
}

void AppStartup::_whenFirstFrameDrawn(std::function<void()> task) {
  if (_frameDrawn) return task();
  _afterFirstFrame.push_back(std::move(task));
}

void AppStartup::_firstFrameDrawn() {
  if (_frameDrawn) return;
  _frameDrawn = true;
  auto tasks = std::exchange(_afterFirstFrame, {});
  for (auto& task : tasks) task();
}

void AppStartup::_followLanguage(const AppSettings& settings) {
  std::string language(resolveAppLanguage(settings.localeCode, systemLocale(_hooks.getenvFn)));
  if (language == _language && settings.server == _server && settings.killSwitch == _killSwitch) return;
  const bool languageChanged = language != _language;
  _language = language;
  _server = settings.server;
  _killSwitch = settings.killSwitch;
  QMetaObject::invokeMethod(
      &_gui,
      [this, language, languageChanged, server = settings.server, killSwitch = settings.killSwitch] {
        if (languageChanged) _setWindowLanguage(language);
        if (_shell) _shell->setSettings(language, server);
        // A panel built later starts from these.
        _shellServer = server;
        _shellKillSwitch = killSwitch;
        if (_panel) {
          _panel->setLanguage(language);
          _panel->setServer(server);
          _panel->setKillSwitch(killSwitch);
        }
      },
      Qt::QueuedConnection);
}

// On the core thread: a settings change stays in force for the run but could
// not be written. Told once a run: every later save fails for the same cause
// until the user mends it, and a notice on each change would be noise.
void AppStartup::_settingsNotSaved() {
  if (_saveNoticeGiven) return;
  _saveNoticeGiven = true;
  appLog().write("settings: not saved, in force until the app quits");
  QMetaObject::invokeMethod(
      &_gui, [this] { _window->showNotice("settingsNotSavedSnack"); }, Qt::QueuedConnection);
}

void AppStartup::changeSettings(std::function<AppSettings(const AppSettings&)> change) {
  _core->post([this, change = std::move(change)] {
    if (!_container || !_container->deps.settingsController) return;
    try {
      _container->deps.settingsController->update(change);
    } catch (const std::exception& e) {
      // The change stays in force; the next save writes it whole.
      appLog().write("settings: save failed: " + scrubLogText(e.what()));
    }
  });
}

// The support page's sessions: the controller's readers from the container,
// on the core thread; none before the container and the controller exist.
SupportPageSource AppStartup::supportPageSource() {
  SupportPageSource source;
  source.open = coreSupportSessionOpener(_supportGate, _gui, [this]() -> std::optional<SupportUploadDeps> {
    auto container = _container;
    auto controller = _controller;
    if (!container || !controller) return std::nullopt;
    SupportAppSources sources;
    sources.deps = &container->deps;
    sources.owner = container;
    sources.writeApi = container->accountWriteApi;
    sources.writeProxy = container->writeProxy;
    std::weak_ptr<ConnectionController> weak = controller;
    sources.capability = [weak]() -> std::optional<SupportUploadCap> {
      auto held = weak.lock();
      if (!held || !held->state().account) return std::nullopt;
      return held->state().account->supportUpload;
    };
    sources.sessionLive = [weak] {
      auto held = weak.lock();
      return held && held->state().vpn.state == VpnState::connected;
    };
    sources.refreshAccount = [weak, ex = _core->executor()] {
      if (auto held = weak.lock())
        rt::spawn(ex, [held]() -> asio::awaitable<void> { co_await held->refreshAccount(); });
    };
    sources.appLogPath = [] { return appLog().path(); };
    sources.log = &appLog();
    return supportUploadDepsOf(sources);
  });
  source.views = &_bridge;
  source.launcher = makeUrlLauncher();
  return source;
}

// The diagnostics page over the app's feeds; its actions reach the
// controller and the line test on the core thread.
DiagnosticsSources AppStartup::diagnosticsSources() {
  DiagnosticsSources sources;
  sources.actions = _diagActions.get();
  sources.feed = &_diagFeed;
  sources.views = &_bridge;
  sources.main = &_mainFeed;
  sources.settings = &_settingsFeed;
  sources.settingsActions = _settingsActions.get();
  sources.support = supportPageSource();
  sources.loggedIn = [this] {
    RootView* root = _root;
    return root && root->model().isLoggedIn();
  };
  return sources;
}

void AppStartup::openDiagnostics() {
  RootView* root = _root;
  if (!root || !_started) return;
  openDiagnosticsPage(*root, diagnosticsSources());
}

// Step 16 and the controller the window's snapshots come from, on the core
// thread.
void AppStartup::_startJanitorAndController() {
  _traceStep("support janitor");
  _janitor = std::make_unique<SupportPendingJanitor>(
      _core->executor(), std::make_shared<SupportPendingStore>([] { return supportPendingFolder(); }),
      *_container->deps.loggedIn);
  _controller = std::make_shared<ConnectionController>(_container->deps);
  auto* bridge = &_bridge;
  _viewSub = _controller->listen([bridge](const auto&, const auto& next) { bridge->publish(next); });
  _bridge.publish(_controller->build());
  _mainSource = std::make_unique<MainFeedSource>(*_controller, _mainFeed);
  _lineTest = std::make_unique<LineTestController>(_core->executor(), lineTestDepsFor(*_controller));
  _diagSource = std::make_unique<DiagnosticsFeedSource>(*_controller, _lineTest.get(), _diagFeed);
  _settingsSource = std::make_unique<SettingsFeedSource>(*_controller, _settingsFeed);
}

void AppStartup::_shutDown(std::function<void()> done) {
  _traceStep("shut down");
  _shuttingDown = true;
  _supportGate->closeOnCore();
  _viewSub.cancel();
  _mainSource.reset();
  _diagSource.reset();
  _settingsSource.reset();
  _languageSub.cancel();
  _saveFailureSub.cancel();
  _loggedInSub.cancel();
  _janitor.reset();
  // Before the controller it reads goes.
  _lineTest.reset();
  if (_controller) _controller->tearDown();
  _controller.reset();
  if (!_container) return done();
  auto container = std::exchange(_container, nullptr);
  asio::co_spawn(
      _core->executor(),
      [container]() -> asio::awaitable<void> { co_await disposeConnectionDeps(container->deps); },
      [done = std::move(done)](std::exception_ptr) { done(); });
}

}  // namespace qb::app
