// The start-up's windows, on the GUI thread: the root view the window
// shows, its language, and the pages opened from it (diagnostics, the
// support upload) over the app's feeds.

#include <cstdlib>
#include <utility>

#include "app/actions/diagnostics_core_actions.hpp"
#include "app/connection/connection_controller.hpp"
#include "app/desktop/autostart_entry.hpp"
#include "app/startup/app_startup.hpp"
#include "app/ui/account/app_account_calls.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/support/support_upload_caller.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

bool AppStartup::loginScreenShown() const { return _root && _root->loginPage(); }

QString AppStartup::screenText() const { return _root ? _root->mainButtonText() : QString(); }

void AppStartup::_setWindowLanguage(const std::string& language) {
  _window->setLanguage(language);
  if (_root) _root->setLanguage(language);
  if (_firstPage) _firstPage->setLanguage(language);
}

// Step 17, on the GUI thread.
void AppStartup::_runRootView(bool loggedIn, bool autoConnect, UrlLauncher launcher) {
  _traceStep("root view");
  if (!_root) {
    // A stored login gives the main screen; with `autoConnect` on it
    // connects once. Shown or hidden, it starts now.
    _root = _firstPage ? std::exchange(_firstPage, nullptr)
                       : new RootView(*_actions, _window->language(), loggedIn, autoConnect,
                                      std::move(launcher), _window.get());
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

}  // namespace qb::app
