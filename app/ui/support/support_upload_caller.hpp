#pragma once

// The app's side of the support upload flow: the settings as a package's
// settings part reads them, the collector over the app's stores and the
// helper's log streams, the controller's readers filled from the app's
// set, and the page's sessions, each a controller on the core thread whose
// states reach the GUI thread. Nothing here is Qt but the queued call.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account/write_providers.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/runtime/core_thread.hpp"
#include "app/ui/support/support_session.hpp"
#include "qb_core/support/support_settings.hpp"
#include "qb_core/support/support_upload_controller.hpp"

namespace qb::app {

// The settings for the package. The proxy's address and user name are not
// carried at all: only whether each is set, which is all the package tells.
SupportSettingsView supportSettingsViewOf(const AppSettings& settings);

// What the app hands the support flow, read on the core thread.
struct SupportAppSources {
  // The controller's set: the stores, the secrets, the engine, the host
  // link, the link monitor, the device facts.
  const ConnectionDeps* deps = nullptr;
  // Kept by every reader, so that `deps` lives as long as they do.
  std::shared_ptr<const void> owner;
  std::shared_ptr<AccountWriteApi> writeApi;
  WriteProxy writeProxy;
  // The signed-in account's upload capability from the view state.
  std::function<std::optional<SupportUploadCap>()> capability;
  // Whether a VPN session is up now; empty: none is.
  std::function<bool()> sessionLive;
  // Starts the account check; not awaited.
  std::function<void()> refreshAccount;
  // The open app log's path; none when it is off.
  std::function<std::optional<std::string>()> appLogPath;
  AppLog* log = nullptr;
};

// The collector of this build over the app's sources.
SupportCollector supportAppCollector(const SupportAppSources& sources);
// The controller's readers over the app's sources; the pending store is the
// app's support folder.
SupportUploadDeps supportUploadDepsOf(const SupportAppSources& sources);

struct SupportCoreHold;

// The sessions' road to the core thread. The app closes it on the core
// thread before that thread ends: every session's controller is disposed
// there, and what a page asks later (its end among it) is dropped, so that
// a page that outlives the core thread touches nothing of it.
class SupportCoreGate {
 public:
  explicit SupportCoreGate(CoreThread& core) : _core(&core) {}

  // Runs the task on the core thread with its executor; nothing once closed.
  void post(std::function<void(boost::asio::any_io_executor)> task);
  bool closed() const;
  // From any thread: later posts are dropped.
  void close();
  // On the core thread: a session's controller, disposed by closeOnCore.
  void track(const std::shared_ptr<SupportCoreHold>& hold);
  // On the core thread: closes, then disposes every tracked controller.
  void closeOnCore();

 private:
  mutable std::mutex _mutex;
  CoreThread* _core;
  std::vector<std::weak_ptr<SupportCoreHold>> _holds;  // core thread
};

// Each session makes its controller on the core thread from `makeDeps`
// (none: the session stays surveying) and hands its states to `gui`'s
// thread; its end disposes the controller there. A state that arrives after
// `gui` or the session went is dropped.
SupportSessionOpener coreSupportSessionOpener(std::shared_ptr<SupportCoreGate> gate, QObject& gui,
                                              std::function<std::optional<SupportUploadDeps>()> makeDeps);

}  // namespace qb::app
