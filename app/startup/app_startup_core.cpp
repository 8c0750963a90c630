// The start-up's core thread: the steps that run there as one coroutine
// (the preferences and the settings store, the engine, the device facts,
// the container, the stored login), the janitor and the controller, the
// settings that follow the screens, and the core's end.

#include <QMetaObject>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>

#include "app/connection/connection_controller.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/startup/app_startup.hpp"
#include "app/startup/legacy_credentials.hpp"
#include "app/startup/start_line.hpp"
#include "app/startup/start_reads.hpp"
#include "app/ui/diagnostics/diagnostics_feed_source.hpp"
#include "app/ui/main/main_feed_source.hpp"
#include "app/ui/popover/popover_panel.hpp"
#include "app/ui/settings/settings_feed_source.hpp"
#include "app/ui/support/support_upload_caller.hpp"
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
        // Begun once the first frame is drawn: the power profile's read
        // starts programs (busctl, up to two), which took processor time
        // from the first frame, and nothing before it reads the state.
        if (_hooks.refreshDevicePower) {
          _whenFirstFrameDrawn(_hooks.refreshDevicePower);
        } else if (auto monitor = _container->deps.devicePower) {
          _whenFirstFrameDrawn([ex = _core->executor(), monitor] {
            rt::spawn(ex, [monitor]() -> boost::asio::awaitable<void> {
              co_await monitor->refresh(PowerRefresh{true, std::nullopt});
            });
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
            [this, background, loggedIn, autoConnect, language, server, killSwitch,
             launcher = _container->urlLauncher] {
              _shellKillSwitch = killSwitch;
              auto startShell = [this, background, loggedIn, autoConnect, language, server, launcher] {
                _startShell(background, loggedIn, autoConnect, language, server, launcher);
              };
              if (_fontsReady) return startShell();
              _startShellWhenFontsReady = std::move(startShell);
            },
            Qt::QueuedConnection);
      },
      [](std::exception_ptr error) {
        if (error) appLog().writeError("UNCAUGHT", errorText(error), "");
      });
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
