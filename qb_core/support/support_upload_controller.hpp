#pragma once

// The flow behind the desktop's support screen: survey what a package would
// hold and whether an undelivered one of this account waits on disk; on send,
// gather the user's secrets, build the package off the loop, keep it as the
// pending package and upload it with progress; retry, cancel and discard.
// Every outcome is one published SupportUploadState; nothing is thrown to the
// screen.
//
// Everything runs on one event loop. Each send, retry, cancel of the first
// two busy phases, discard and the disposal takes a new generation; a step
// that resumes after a wait goes on only while the controller is attached
// and its generation is still current.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/account/account_write_api.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/account/support_upload.hpp"
#include "qb_core/account/support_upload_cap.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/support/support_collector.hpp"
#include "qb_core/support/support_package.hpp"
#include "qb_core/support/support_pending.hpp"
#include "qb_core/util/app_log.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

// In declaration order. collecting, redacting and uploading are busy.
enum class SupportPhase { surveying, ready, unsent, collecting, redacting, uploading, sent, failed };
// In declaration order.
enum class SupportFailure {
  signInAgain,
  notAvailable,
  consentOutdated,
  notEligible,
  limitDay,
  limitMonth,
  limit,
  unavailable,
  tooLarge,
  redaction,
  generic,
};

std::string_view supportPhaseName(SupportPhase phase) noexcept;
std::string_view supportFailureName(SupportFailure failure) noexcept;
// "SupportPhase.unsent", "SupportFailure.tooLarge".
std::string supportPhaseText(SupportPhase phase);
std::string supportFailureText(SupportFailure failure);
bool supportPhaseBusy(SupportPhase phase) noexcept;

// One published state, built whole. The snapshot and the pending package
// are shared, so that a progress update does not copy megabytes of logs.
struct SupportUploadState {
  SupportPhase phase = SupportPhase::surveying;
  std::shared_ptr<const SupportSnapshot> snapshot;
  double progress = 0;                                   // 0 to 1; 0 outside uploading
  std::optional<std::string> reference;                  // only in sent
  std::optional<SupportFailure> failure;                 // only in failed
  std::shared_ptr<const SupportPendingPackage> pending;  // only in unsent
};

// The pending store keeps the zip as plain bytes; the upload shares it.
SupportPendingRequest supportPendingRequestOf(const SupportUploadRequest& request);
SupportUploadRequest supportUploadRequestOf(SupportPendingRequest request);

// The work of the background build: plain data, moved into the worker.
struct SupportPackJob {
  SupportPackageInput input;
  std::int64_t maxZipBytes = 0;
  std::vector<std::string> secrets;
  std::string accountName;
  std::optional<std::string> proxyUser;
  std::vector<std::string> homeDirs;
  std::vector<std::string> serverHosts;

  // Builds with the system clock and a fresh redactor per attempt over the
  // job's names; throws SupportPackageException as the builder does.
  SupportPackage run() const;
};

using SupportPackRunner = std::function<boost::asio::awaitable<SupportPackage>(SupportPackJob job)>;

// Runs the job on a short-lived thread of its own and resumes on the
// caller's executor; a failure there, with its SupportPackageError, is
// thrown again here.
boost::asio::awaitable<SupportPackage> supportDefaultPackRunner(SupportPackJob job);

// The failure kind of an upload result that is not a receipt.
SupportFailure supportFailureOf(const WriteResult<SupportUploadReceipt>& result);

// What of the manual proxy setting ("host:port") the redactor must hide:
// the whole setting when it has a port or its host looks like an address,
// then the host when it looks like an address and is not the whole setting.
std::vector<std::string> supportProxySecrets(std::string_view setting);

// HOME, USERPROFILE, LOCALAPPDATA and APPDATA, each that is set, in order.
std::vector<std::string> supportHomeDirs();

// The service's host names in first-seen order without empties: each
// built-in server's host and TLS name, then for each cached directory
// server its address, TLS name, endpoints' dial and TLS names, and CDN
// endpoints' TLS name and hosts.
std::vector<std::string> supportServerHosts(const std::vector<VpnServer>& builtins,
                                            const std::optional<ServerDirectory>& directory);

// Texts of 3 characters (bytes) or more, in order.
std::vector<std::string> supportRegisteredSecrets(const std::vector<std::optional<std::string>>& candidates);

// What the controller reads, each when a step needs it. A failing
// credentials, proxy-password or install-secret read counts as none.
// `settings` and `writeApi` are required; a missing other reader gives
// nothing (no collector, no credentials, no capability, ...).
struct SupportUploadDeps {
  template <class T>
  using Async = std::function<boost::asio::awaitable<T>()>;

  Async<SupportSnapshot> collect;  // empty: there is no collector
  std::shared_ptr<SupportPendingStore> pending;
  Async<std::optional<Credentials>> credentials;
  Async<std::optional<std::string>> proxyPassword;
  Async<std::optional<std::string>> installSecret;
  Async<AppSettings> settings;
  std::function<std::vector<std::string>()> homeDirs = supportHomeDirs;
  Async<std::vector<std::string>> serverHosts;
  std::function<DeviceInfo()> device;
  std::function<bool()> television;
  // The signed-in account's upload capability, read from the account view.
  std::function<std::optional<SupportUploadCap>()> capability;
  // Started without waiting after a consent or eligibility refusal.
  std::function<void()> refreshAccount;
  std::shared_ptr<AccountWriteApi> writeApi;
  // The manual proxy of write calls; may throw.
  Async<std::optional<ProxyConfig>> proxy;
  SupportPackRunner packRunner = supportDefaultPackRunner;
  AppLog* log = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  RandomSource* random = nullptr;  // the upload id; the secure source when none
};

class SupportUploadController {
 public:
  // Publishes surveying and starts the survey on the executor.
  SupportUploadController(boost::asio::any_io_executor executor, SupportUploadDeps deps);
  // The disposal: the running attempt stops at its next check, an upload
  // is aborted (its package stays on disk).
  ~SupportUploadController();
  SupportUploadController(const SupportUploadController&) = delete;
  SupportUploadController& operator=(const SupportUploadController&) = delete;

  rt::Observable<SupportUploadState>& state() noexcept;
  const SupportUploadState& current() const noexcept;

  // None of these throws. Language "en" or "ro"; the note is free text.
  boost::asio::awaitable<void> send(std::string language, std::string note);
  boost::asio::awaitable<void> retry();
  void cancel();
  boost::asio::awaitable<void> discardPending();

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};

}  // namespace qb
