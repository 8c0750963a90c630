/*
 * Joins the support upload controller to the app. The first half fills the controller's
 * dependencies with callables over the app's stores, most of which load when called rather than
 * when built. The second half gives each page session its own controller: a session posts tasks
 * through SupportCoreGate to the core thread, and the controller's states come back as queued
 * calls on the GUI object. Session and tasks share one SupportCoreHold, whose contents are touched
 * only on the core thread. A session posts creation first and disposal last, so the tasks must run
 * in the order they were posted.
 */
#include "app/ui/support/support_upload_caller.hpp"

#include <QPointer>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/evidence_digests.hpp"
#include "app/connection/stored_learning.hpp"
#include "app/l10n/app_localizations.hpp"
#include "helper/client/support_log_reader.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/diagnostics_store.hpp"
#include "qb_core/settings/server_directory_store.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/stats/interface_names.hpp"
#include "qb_core/stats/link_monitor.hpp"
#include "qb_core/support/support_state_builders.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// The helper's journal and intent for the package, over the app's host link.
class SupportHostOfLink final : public SupportAutoHost {
 public:
  explicit SupportHostOfLink(std::shared_ptr<AutoHostLink> link) : _link(std::move(link)) {}
  asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor> after) override {
    co_return co_await _link->journal(std::move(after));
  }
  asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override {
    co_return co_await _link->currentIntent();
  }

 private:
  std::shared_ptr<AutoHostLink> _link;
};

std::vector<DiagnosticsEntry> supportHistoryOf(const ConnectionDeps& deps) {
  return deps.diagnosticsStore ? deps.diagnosticsStore->load() : std::vector<DiagnosticsEntry>{};
}

// Readers are set only where the app has the source behind them; the others stay at their default.
// The lambdas that capture `deps` hold a bare pointer, so whoever keeps the result must also keep
// the owner of `deps`.
SupportStateInputs supportStateInputsOf(const SupportAppSources& sources) {
  const ConnectionDeps* deps = sources.deps;
  SupportStateInputs in;
  in.device = deps->device;
  in.television = deps->television;
  in.engine = deps->engine;
  // The name follows from an engine being present or not; the engine itself is not asked.
  in.engineName = deps->engine ? "HelperVpnEngine" : "UnavailableVpnEngine";
  if (deps->hostLink) in.autoHost = std::make_shared<SupportHostOfLink>(deps->hostLink);
  if (deps->diagnosticsStore)
    in.loadHistory = [deps]() -> asio::awaitable<std::vector<DiagnosticsEntry>> {
      co_return supportHistoryOf(*deps);
    };
  if (deps->ledger)
    in.loadLedger = [deps](std::chrono::system_clock::time_point now) -> asio::awaitable<boost::json::value> {
      // The cast drops what is finer than a millisecond: 1.9996 s becomes 1.999 s.
      co_return deps->ledger->load(std::chrono::time_point_cast<std::chrono::milliseconds>(now)).toJson();
    };
  if (deps->settings)
    in.loadSettings = [deps]() -> asio::awaitable<SupportSettingsView> {
      co_return supportSettingsViewOf(deps->settings->load());
    };
  in.interfaceSet = []() -> asio::awaitable<std::string> {
    const auto names = co_await activeInterfaceNames();
    co_return interfaceSetKey(names);
  };
  if (deps->linkMonitor)
    in.linkState = [monitor = deps->linkMonitor]() -> asio::awaitable<boost::json::object> {
      co_return co_await monitor->stateJson();
    };
  in.locale = [] {
    // "ro_RO.UTF-8@euro" as the tag "ro-RO".
    std::string tag = systemLocale([](const char* name) { return std::getenv(name); }).value_or("en");
    // With neither sign in the name, find_first_of gives npos and substr keeps the whole name.
    tag = tag.substr(0, tag.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    // A name such as ".UTF-8" is empty after the cut, so it falls back to "en" like a locale that
    // is not set.
    return tag.empty() ? std::string("en") : tag;
  };
  in.now = [] { return std::chrono::system_clock::now(); };
  return in;
}

}  // namespace

SupportSettingsView supportSettingsViewOf(const AppSettings& settings) {
  SupportSettingsView view;
  view.server = std::string(name(settings.server));
  view.killSwitch = settings.killSwitch;
  view.publicDns = settings.publicDns;
  view.autoConnect = settings.autoConnect;
  // Stand-ins with the same emptiness: the package says only whether the
  // proxy is manual and has a user.
  view.proxyHostPort = trimAscii(settings.proxyHostPort).empty() ? "" : "manual";
  // An absent user and an empty one both become "", so the view does not tell them apart.
  view.proxyUser = settings.proxyUser && !settings.proxyUser->empty() ? "set" : "";
  view.proxyFallbackDirect = settings.proxyFallbackDirect;
  view.proxyAutoDetect = settings.proxyAutoDetect;
  view.localeCode = settings.localeCode;
  view.autoTuning = settings.autoTuning;
  view.manualTuning = settings.manualTuning;
  view.manualMtuSet = settings.manualMtuSet;
  view.manualPorts.assign(settings.manualPorts.begin(), settings.manualPorts.end());
  view.manualTransports = settings.manualTransports;
  view.manualWssCdn = settings.manualWssCdn;
  return view;
}

// Two of the sources may be empty functions; each is replaced by one with a fixed answer (no log
// path, no live session), so that the collector can call them without a test. `lastSessionStart`
// reads the history anew at each call, through a bare `deps` pointer that the caller must keep
// alive.
SupportCollector supportAppCollector(const SupportAppSources& sources) {
  SupportCollector collector;
  helper::SupportLogReaderOptions logs;
  logs.appLogPath = sources.appLogPath ? sources.appLogPath : [] { return std::optional<std::string>(); };
  collector.readLogs = helper::supportLinuxLogReader(std::move(logs));
  collector.stateBuilders = supportStateBuilders(supportStateInputsOf(sources));
  const ConnectionDeps* deps = sources.deps;
  collector.lastSessionStart = [deps]() -> asio::awaitable<std::optional<SupportSessionTime>> {
    co_return supportLastSessionStart(supportHistoryOf(*deps));
  };
  collector.sessionLive = sources.sessionLive ? sources.sessionLive : [] { return false; };
  return collector;
}

SupportUploadDeps supportUploadDepsOf(const SupportAppSources& sources) {
  const ConnectionDeps* deps = sources.deps;
  SupportUploadDeps out;
  // Shared, so that copies of the `collect` callable use one collector.
  auto collector = std::make_shared<SupportCollector>(supportAppCollector(sources));
  // `owner` is captured though the body never names it: the collector's readers hold only the bare
  // `deps` pointer, and this capture keeps it valid. A lambda coroutine reads its captures from
  // the closure, so the callable must outlive the awaitable it returned.
  out.collect = [collector, owner = sources.owner]() -> asio::awaitable<SupportSnapshot> {
    co_return co_await collector->collect();
  };
  out.pending = std::make_shared<SupportPendingStore>([] { return supportPendingFolder(); });
  if (auto credentials = deps->credentials) {
    out.credentials = [credentials]() -> asio::awaitable<std::optional<Credentials>> {
      co_return co_await credentials->loadAsync();
    };
    out.proxyPassword = [credentials]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await credentials->loadProxyPasswordAsync();
    };
  }
  if (auto secret = deps->installSecret)
    out.installSecret = [secret]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await secret->readAsync();
    };
  // Without a settings store the controller gets default settings instead of a missing reader.
  out.settings = [settings = deps->settings, owner = sources.owner]() -> asio::awaitable<AppSettings> {
    co_return settings ? settings->load() : AppSettings{};
  };
  out.serverHosts = [directory = deps->serverDirectory]() -> asio::awaitable<std::vector<std::string>> {
    co_return supportServerHosts(builtinServers(), directory ? directory->load() : std::nullopt);
  };
  out.device = [device = deps->device] { return device; };
  out.television = [television = deps->television] { return television; };
  out.capability = sources.capability;
  out.refreshAccount = sources.refreshAccount;
  out.writeApi = sources.writeApi;
  out.proxy = [proxy = sources.writeProxy]() -> asio::awaitable<std::optional<ProxyConfig>> {
    // An empty provider is not called; it means no proxy.
    if (!proxy) co_return std::nullopt;
    co_return co_await proxy();
  };
  out.log = sources.log;
  return out;
}

// The controller and its listener, touched only on the core thread.
struct SupportCoreHold {
  std::unique_ptr<SupportUploadController> controller;
  rt::Subscription listening;

  // The listener goes first, so that nothing the controller does while it is destroyed is
  // delivered as a state. This also runs on a hold that never got a controller, where the reset
  // does nothing.
  void dispose() {
    listening.cancel();
    controller.reset();
  }
};

// The lock is held over both the test and the post, so once close() has returned no post can reach
// the core thread object. The creation task takes the same mutex through closed(), so
// CoreThread::post must not run a task inside this call.
void SupportCoreGate::post(std::function<void(boost::asio::any_io_executor)> task) {
  std::lock_guard lock(_mutex);
  if (!_core) return;
  _core->post([task = std::move(task), ex = _core->executor()] { task(ex); });
}

bool SupportCoreGate::closed() const {
  std::lock_guard lock(_mutex);
  return _core == nullptr;
}

// Takes no lock, since the list belongs to the core thread. Expired entries are dropped at each
// call, so the list does not grow with every opening of the page.
void SupportCoreGate::track(const std::shared_ptr<SupportCoreHold>& hold) {
  std::erase_if(_holds, [](const auto& held) { return held.expired(); });
  _holds.push_back(hold);
}

// Only cuts the road: tasks already queued still run, and tracked controllers live on until
// closeOnCore.
void SupportCoreGate::close() {
  std::lock_guard lock(_mutex);
  _core = nullptr;
}

// Closing comes first, so that a creation task still in the queue sees the closed gate and makes
// nothing. The list is emptied before the loop, so a second call finds no holds.
void SupportCoreGate::closeOnCore() {
  close();
  for (const auto& held : std::exchange(_holds, {}))
    if (auto hold = held.lock()) hold->dispose();
}

namespace {

class CoreSupportSession final : public SupportSession {
 public:
  CoreSupportSession(std::shared_ptr<SupportCoreGate> gate, QObject& gui,
                     std::function<std::optional<SupportUploadDeps>()> makeDeps, SupportStateSink sink)
      : _gate(std::move(gate)) {
    // Runs on the core thread. The state is copied into the queued call, because the reference is
    // only good during this call while the sink runs later on the GUI object's thread.
    auto deliver = [gui = QPointer<QObject>(&gui), alive = std::weak_ptr<bool>(_alive),
                    sink = std::move(sink)](const SupportUploadState& state) {
      if (!gui) return;
      QMetaObject::invokeMethod(
          gui.data(),
          [alive, sink, state] {
            // The destructor clears the flag, so a state queued before the session's end is
            // dropped here. The weak pointer alone is not enough: while an outer sink call holds
            // `held`, it can still be locked after the session is gone.
            if (auto held = alive.lock(); held && *held) sink(state);
          },
          Qt::QueuedConnection);
    };
    // The task captures the hold and not `this`, since the session may end before it runs. The
    // disposal task then follows and empties the same hold.
    _gate->post([gate = _gate, hold = _hold, makeDeps = std::move(makeDeps),
                 deliver](boost::asio::any_io_executor ex) {
      // The gate may have closed since the post. closeOnCore has then gone through its holds
      // already, and a controller made now would be missed.
      if (gate->closed()) return;
      auto deps = makeDeps ? makeDeps() : std::nullopt;
      // The hold stays without a controller, and every later action of this session finds null and
      // does nothing.
      if (!deps) return;
      hold->controller = std::make_unique<SupportUploadController>(ex, std::move(*deps));
      hold->listening = hold->controller->state().listen(
          [deliver](const SupportUploadState&, const SupportUploadState& next) { deliver(next); });
      gate->track(hold);
      // Hands over the starting state by hand, so that the page has one before anything changes.
      deliver(hold->controller->current());
    });
  }

  // Once the gate is closed this post is dropped; closeOnCore has the tracked controller to
  // dispose of instead.
  ~CoreSupportSession() override {
    *_alive = false;
    _gate->post([hold = _hold](boost::asio::any_io_executor) { hold->dispose(); });
  }

  void send(std::string language, std::string note) override {
    _onController(
        [language = std::move(language), note = std::move(note)](SupportUploadController& c) mutable {
          return c.send(std::move(language), std::move(note));
        });
  }
  void retry() override {
    _onController([](SupportUploadController& c) { return c.retry(); });
  }
  void discardPending() override {
    _onController([](SupportUploadController& c) { return c.discardPending(); });
  }
  // A direct call, not a spawned step: it takes effect when the task runs, while a spawned send or
  // retry may be suspended midway.
  void cancel() override {
    _gate->post([hold = _hold](boost::asio::any_io_executor) {
      if (hold->controller) hold->controller->cancel();
    });
  }

 private:
  // The step is a plain function that returns the controller's awaitable. It must not be a
  // coroutine lambda itself: the step object dies with this task, while the spawned work runs on.
  // The controller is looked up when the task runs, as it may not exist yet when the step is
  // posted.
  template <class Step>
  void _onController(Step step) {
    _gate->post([hold = _hold, step = std::move(step)](boost::asio::any_io_executor ex) mutable {
      if (hold->controller) rt::spawn(ex, step(*hold->controller));
    });
  }

  std::shared_ptr<SupportCoreGate> _gate;
  std::shared_ptr<SupportCoreHold> _hold = std::make_shared<SupportCoreHold>();
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

// Each call copies the gate and `makeDeps`, so one opener serves many sessions. `gui` is held by
// reference and must be alive whenever the opener is called.
SupportSessionOpener coreSupportSessionOpener(std::shared_ptr<SupportCoreGate> gate, QObject& gui,
                                              std::function<std::optional<SupportUploadDeps>()> makeDeps) {
  return [gate = std::move(gate), &gui,
          makeDeps = std::move(makeDeps)](SupportStateSink sink) -> std::unique_ptr<SupportSession> {
    return std::make_unique<CoreSupportSession>(gate, gui, makeDeps, std::move(sink));
  };
}

}  // namespace qb::app
