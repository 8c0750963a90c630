#include "app/startup/app_startup.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <cstdlib>
#include <future>
#include <utility>

#include "app/about/licenses.hpp"
#include "app/actions/diagnostics_core_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/desktop/app_icon.hpp"
#include "app/log/log_scrub.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/startup/display_check.hpp"
#include "app/startup/start_line.hpp"
#include "app/startup/start_reads.hpp"
#include "app/ui/diagnostics/diagnostics_feed_source.hpp"
#include "app/ui/main/main_feed_source.hpp"
#include "app/ui/settings/settings_feed_source.hpp"
#include "app/ui/support/support_upload_caller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/support/support_pending.hpp"

namespace qb::app {

namespace asio = boost::asio;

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
  if (!reads) reads = std::make_unique<StartReads>(_hooks.makeSecrets, loadFontDatabase);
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
  runAfterFirstFrame(
      *_window,
      [this] {
        _heapRelease.noteStarted();
        _core->post([this] { _firstFrameDrawn(); });
      },
      _hooks.firstFrameDeadline);
  QObject::connect(&_bridge, &ViewStateBridge::viewStateChanged, &_heapRelease,
                   [this](const ViewSnapshot& snapshot) {
                     if (snapshot) _heapRelease.noteState(snapshot->vpn.state);
                   });
}

void loadFontDatabase() { (void)QFontDatabase::families(); }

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
  // default font's face, which the first page's layout needs, is loaded
  // meanwhile, once the start reads' font thread has loaded the font
  // configuration and the font database; the shell, which makes the first
  // page, starts after it.
  _reads->whenFontsLoaded([this] {
    QMetaObject::invokeMethod(
        &_gui,
        [this] {
          (void)QFontMetrics(QApplication::font()).height();
          _fontsReady = true;
          if (auto startShell = std::exchange(_startShellWhenFontsReady, {})) startShell();
        },
        Qt::QueuedConnection);
  });
}

void AppStartup::_whenFirstFrameDrawn(std::function<void()> task) {
  if (_frameTasksDropped.load()) return;
  if (_frameDrawn) return task();
  _afterFirstFrame.push_back(std::move(task));
}

void AppStartup::_firstFrameDrawn() {
  if (_frameDrawn || _frameTasksDropped.load()) return;
  _frameDrawn = true;
  auto tasks = std::exchange(_afterFirstFrame, {});
  for (auto& task : tasks) {
    if (_frameTasksDropped.load()) return;
    task();
  }
}

void AppStartup::_dropFirstFrameTasks() {
  cancelFirstFrameTasks(*_window);
  // Set here rather than in a post, so that a first frame already queued on
  // the core sees it too and starts none of its tasks.
  _frameTasksDropped.store(true);
  _core->post([this] { _afterFirstFrame.clear(); });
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

}  // namespace qb::app
