#pragma once

// The app's side of the support upload flow: the settings as a package's
// settings part reads them, the collector over the app's stores and the
// helper's log streams, the controller's readers filled from the app's
// set, and the page's sessions, each a controller on the core thread whose
// states reach the GUI thread. Nothing here is Qt but the queued call.

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/account/write_providers.hpp"
#include "app/connection/connection_deps.hpp"
#include "app/shell/core_thread.hpp"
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

// Each session makes its controller on the core thread from `makeDeps`
// (none: the session stays surveying) and hands its states to `gui`'s
// thread; its end disposes the controller there. `gui` outlives the
// sessions' queued calls or drops them when it goes.
SupportSessionOpener coreSupportSessionOpener(CoreThread& core, QObject& gui,
                                              std::function<std::optional<SupportUploadDeps>()> makeDeps);

}  // namespace qb::app
