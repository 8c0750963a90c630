#pragma once

// The desktop app's start-up, in its fixed order: the log and its error
// handlers, the start line, the licence notices, the legacy clean-up, the
// preferences and the settings store, the engine, the device facts, the
// container, the device power refresh, the stored login, the desktop shell,
// the support janitor and the root view. The
// steps of the core thread run there as one coroutine; the window steps run
// on the GUI thread; nothing waits on the GUI thread.

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/write_providers.hpp"
#include "app/actions/core_actions.hpp"
#include "app/actions/core_settings_actions.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/connection/engine_choice.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/shell_channel.hpp"
#include "app/log/app_log_file.hpp"
#include "app/runtime/core_thread.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/runtime/heap_release.hpp"
#include "app/runtime/uri_openers.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/startup/start_reads.hpp"
#include "app/ui/diagnostics/diagnostics_feed.hpp"
#include "app/ui/diagnostics/diagnostics_opener.hpp"
#include "app/ui/main/main_feed.hpp"
#include "app/ui/root/app_window.hpp"
#include "app/ui/settings/settings_feed.hpp"
#include "app/ui/support/support_upload_page.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb {
class SecureStore;
class SupportPendingJanitor;
class CommandRunner;
}  // namespace qb

namespace qb::app {
class RootView;

class ConnectionController;
class LineTestController;
class DiagnosticsFeedSource;
class CoreDiagnosticsActions;
class MainFeedSource;
class SettingsFeedSource;
class SupportCoreGate;
class PopoverPanel;

// What a test changes; every empty member takes the real one.
struct StartupHooks {
  GetenvFn getenvFn;
  std::function<std::shared_ptr<SecureStore>()> makeSecrets;
  // The shell over the window, with what start-up gives it and the
  // settings' language and server at start.
  std::function<std::unique_ptr<DesktopShell>(AppWindow& window, ShellHost host, const std::string& language,
                                              ServerChoice server)>
      makeShell;
  EngineChoiceOptions engineChoice;
  // Made on the core thread in place of the engine choice (a test's engine).
  std::function<std::shared_ptr<VpnEngine>(boost::asio::any_io_executor)> makeEngine;
  // The tray-host check's program ("dbus-send"; a stand-in in tests).
  std::string trayHostProgram = "dbus-send";
  // Told the name of each step as it begins, on the thread that runs it.
  std::function<void(std::string_view)> trace;
  // The device power refresh, started on the core thread once the first
  // frame is drawn (or none will be) and not awaited; empty: the
  // container's power monitor refreshes, keeping its thermal pressure.
  std::function<void()> refreshDevicePower;
  // How long after its show the window's first paint is waited for before
  // what waits for it runs anyway.
  std::chrono::milliseconds firstFrameDeadline = kFirstFrameDeadline;
};

// The provider container: the controller's set with the start-up's
// overrides (settings store, engine, television flag, device facts) and the
// desktop shell, null when it failed; the platform, the store-build flag
// and the logged-in flag are the set's. The URI openers run on the GUI
// thread.
struct AppContainer {
  ConnectionDeps deps;
  DesktopShell* shell = nullptr;
  UriOpener uriOpener = makeUriOpener();
  UrlLauncher urlLauncher = makeUrlLauncher();
  // The account write calls' client and the manual proxy for each call.
  std::shared_ptr<AccountWriteApi> accountWriteApi = nullptr;
  WriteProxy writeProxy = WriteProxy();
};

// The toolkit's font database, loaded on the calling thread (the start
// reads' font thread: its functions may be called from any thread).
void loadFontDatabase();

class AppStartup {
 public:
  // `reads`: the stored login's read begun before the toolkit started (its
  // core thread becomes the start-up's); none: begun here, with the hooks'
  // secret store.
  explicit AppStartup(StartupHooks hooks = {}, std::unique_ptr<StartReads> reads = nullptr);
  ~AppStartup();
  AppStartup(const AppStartup&) = delete;
  AppStartup& operator=(const AppStartup&) = delete;

  // Starts the sequence; returns at once, the rest runs in later loop steps.
  void start(const std::vector<std::string>& args);

  AppWindow& window() noexcept { return *_window; }
  // The window's page once the root view step ran, else null.
  RootView* rootView() const noexcept { return _root; }
  bool loginScreenShown() const;
  // The first page's main button ("Log in" or "Connect"), else empty.
  QString screenText() const;
  ViewStateBridge& bridge() noexcept { return _bridge; }
  // The pages' road to the core thread.
  AppActions& actions() noexcept { return *_actions; }
  // The settings pages' facts and road to the core thread.
  SettingsFeed& settingsFeed() noexcept { return _settingsFeed; }
  SettingsActions& settingsActions() noexcept { return *_settingsActions; }
  // The container; it does not change once started() is true.
  const AppContainer* container() const noexcept { return _container.get(); }

  // A settings change from the screens: applied on the core thread; every
  // listener (the controller, the screens' and the tray's language) hears
  // it, then it is saved.
  void changeSettings(std::function<AppSettings(const AppSettings&)> change);
  // True once the root view runs.
  bool started() const noexcept { return _started; }
  // The started shell, null before or when it failed.
  DesktopShell* shell() const noexcept { return _shell.get(); }
  // The line test beside the controller, on the core thread only (null
  // before the controller or after the shut-down): its `run` is called
  // there, and its observable state is bridged to the GUI thread.
  LineTestController* lineTest() const noexcept { return _lineTest.get(); }
  // ---- the diagnostics page ----------------------------------------------
  // What the page is made over: the app's feeds and actions.
  DiagnosticsSources diagnosticsSources();
  // Pushes the page on the root view (the settings page's
  // diagnosticsRequested); on the GUI thread, nothing before the root view.
  void openDiagnostics();
  // -------------------------------------------------------------------------
  // The shell channel's calls ("reopen") go to the shell once it runs.
  void setShellChannel(ShellChannel* channel);
  // Quits as the tray's Quit does, from anything that ends the app (a
  // signal): logs "quit from " and the cause, disconnects (at most 10 s) and
  // ends the event loop; the tray and the window go first when the shell
  // runs. Once; on the GUI thread.
  void quit(std::string_view cause);

  // The support upload page: what the app has for it (each opening makes
  // its controller on the core thread from the container and the
  // controller's account, and disposes it when the page goes).
  SupportPageSource supportPageSource();

 private:
  void _traceStep(std::string_view step) const;
  void _coreSteps(bool background);
  void _startShell(bool background, bool loggedIn, bool autoConnect, const std::string& language,
                   ServerChoice server, UrlLauncher launcher);
  void _shellStarted(bool loggedIn, bool autoConnect);
  ShellHost _shellHost();
  void _startPopoverPanel(const std::string& language, ServerChoice server);
  // Asks on the core thread whether a tray host is on the session bus;
  // `done` runs on the GUI thread.
  void _askTrayHost(std::function<void(bool)> done);
  // The tray host's watch and check, begun with the start beside the core
  // thread's steps; the shell takes them (GUI thread).
  void _startTrayHostCheck();
  // Runs `action` on the core thread with the controller (nothing when it
  // is gone); `done` then runs on the GUI thread in any case.
  using Controller = std::shared_ptr<ConnectionController>;
  void _onController(std::function<boost::asio::awaitable<void>(Controller)> action,
                     std::function<void()> done);
  void _startJanitorAndController();
  void _runRootView(bool loggedIn, bool autoConnect, UrlLauncher launcher);
  // The screens' language, "en" or "ro": the window's notices and the root
  // view's texts change at once.
  void _setWindowLanguage(const std::string& language);
  // On the core thread: the first frame is drawn (or none will be, the
  // window starting hidden); the tasks that waited for it run.
  void _firstFrameDrawn();
  // On the core thread: runs `task` once the first frame is drawn (at once
  // when it is); nothing once a quit began.
  void _whenFirstFrameDrawn(std::function<void()> task);
  // On the GUI thread, as a quit begins: what waits for the first frame is
  // dropped, on both threads.
  void _dropFirstFrameTasks();
  // On the core thread: the language and server of a settings state,
  // passed to the window and the tray when either changed.
  void _followLanguage(const AppSettings& settings);
  // On the core thread: a settings save failed; the user is told once.
  void _settingsNotSaved();
  // Ends the core's objects; `done` runs once the container is disposed.
  void _shutDown(std::function<void()> done);

  StartupHooks _hooks;
  // The GUI thread's end of the queued calls from the core thread.
  QObject _gui;
  ViewStateBridge _bridge;
  // The heap's freed pages given back once the start or a connection
  // has settled.
  HeapRelease _heapRelease;
  // The main screen's speed, proxy lane and facts, beside the view states.
  MainFeed _mainFeed;
  std::unique_ptr<CoreActions> _actions;
  // The settings pages' facts and actions.
  SettingsFeed _settingsFeed;
  std::unique_ptr<CoreSettingsActions> _settingsActions;
  std::unique_ptr<AppWindow> _window;
  RootView* _root = nullptr;  // the window's child
  // The page built before the shell shows the window, until the root view
  // step starts it (then `_root`); the window's child.
  RootView* _firstPage = nullptr;
  std::unique_ptr<DesktopShell> _shell;
  // Whether the app is being drawn: the shell sets it, the controller reads it.
  std::shared_ptr<AppUiDrawing> _uiDrawing = std::make_shared<AppUiDrawing>();
  std::shared_ptr<SecureStore> _secrets;
  // The stored login's read, begun with the start reads, which end with
  // the start-up.
  std::optional<rt::SharedTask<std::optional<Credentials>>> _storedLogin;
  std::unique_ptr<StartReads> _reads;
  // The font database and the default font are loaded (GUI thread); until
  // then the shell's start waits here, queued: a first page made before
  // them would load the font configuration itself, a second time.
  bool _fontsReady = false;
  std::function<void()> _startShellWhenFontsReady;
  // Touched only on the core thread once made there.
  std::shared_ptr<AppContainer> _container;
  std::shared_ptr<ConnectionController> _controller;
  std::unique_ptr<LineTestController> _lineTest;  // core thread
  rt::Subscription _viewSub;
  std::unique_ptr<MainFeedSource> _mainSource;          // core thread
  std::unique_ptr<SettingsFeedSource> _settingsSource;  // core thread
  // The diagnostics page's history, line test and device facts, and its
  // actions on the core thread.
  DiagnosticsFeed _diagFeed;
  std::unique_ptr<CoreDiagnosticsActions> _diagActions;
  std::unique_ptr<DiagnosticsFeedSource> _diagSource;  // core thread
  rt::Subscription _languageSub;
  rt::Subscription _saveFailureSub;
  bool _saveNoticeGiven = false;  // core thread
  rt::Subscription _loggedInSub;
  std::string _language;                                // the core thread's copy
  ServerChoice _server = ServerChoice::automatic;       // the core thread's copy
  bool _killSwitch = false;                             // the core thread's copy
  ServerChoice _shellServer = ServerChoice::automatic;  // the latest, GUI thread
  bool _shellKillSwitch = false;
  PopoverPanel* _panel = nullptr;          // the popover's once first opened, GUI thread
  std::shared_ptr<CommandRunner> _runner;  // the core thread's
  // The tray host asked at the start (GUI thread): the watch until the
  // shell takes it, with the latest it told meanwhile and, once taken, the
  // shell's listener; the check's answer until the shell asks, or the
  // shell's wait for it.
  std::unique_ptr<QObject> _earlyTrayWatch;
  std::optional<bool> _earlyTraySeen;
  std::function<void(bool)> _earlyTrayListener;
  bool _earlyTrayAsked = false;
  std::optional<bool> _earlyTrayAnswer;
  std::function<void(bool)> _earlyTrayWaiter;
  ShellChannel* _channel = nullptr;
  std::unique_ptr<SupportPendingJanitor> _janitor;
  std::vector<std::function<void()>> _afterFirstFrame;
  bool _frameDrawn = false;  // core thread
  // Stored by the GUI thread as a quit begins, read by the core's.
  std::atomic<bool> _frameTasksDropped{false};
  // The shut-down began: a start-up step still under way ends where it is.
  bool _shuttingDown = false;  // core thread
  bool _started = false;
  bool _quitting = false;             // GUI thread
  std::unique_ptr<CoreThread> _core;  // last: its thread ends first
  // The support page's road to the core thread, closed when the core ends.
  std::shared_ptr<SupportCoreGate> _supportGate;
};

}  // namespace qb::app
