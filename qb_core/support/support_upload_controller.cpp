/*
 * Drives a diagnostics package from collection to upload and publishes each step as an observable
 * state. The constructor starts a survey that collects a snapshot and looks for an unsent package;
 * send then packs that snapshot, stores the package and uploads it, while retry uploads a kept
 * one. The work lives in a shared Core that running coroutines keep alive, so the controller may
 * be destroyed at any wait. Each send or retry takes a new generation number and checks it after
 * its waits, which is how cancelled or superseded work learns to stop.
 */
#include "qb_core/support/support_upload_controller.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "qb_core/config/program_version.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/support/support_facts.hpp"

namespace qb {

namespace asio = boost::asio;

// Holds everything the coroutines share. They take it by shared_ptr, so a step that resumes after
// the controller is destroyed still finds valid memory and stops at its next live or attached
// check.
struct SupportUploadController::Core : std::enable_shared_from_this<SupportUploadController::Core> {
  Core(asio::any_io_executor ex, SupportUploadDeps d) : executor(std::move(ex)), deps(std::move(d)) {}

  asio::any_io_executor executor;
  SupportUploadDeps deps;
  rt::Observable<SupportUploadState> state;
  // Cleared by dispose and not set again; afterwards no step should publish.
  bool attached = true;
  // Raised by a new send or retry, by a discard, by disposal and by a cancel before the upload.
  // Work holding an older number is stale.
  std::uint64_t generation = 0;
  std::optional<rt::CancelToken> cancelSignal;
  std::uint64_t cancelSignalId = 0;  // which upload the signal belongs to
  std::uint64_t signalsMade = 0;
  // The request that retry sends again. It is set by the survey or a send, survives an unavailable
  // failure, and is cleared once the package is forgotten or discarded.
  std::optional<SupportUploadRequest> pendingRequest;

  bool live(std::uint64_t gen) const noexcept { return attached && generation == gen; }

  void log(const std::string& line) const {
    if (deps.log) deps.log->write(line);
  }

  // Builds the next state from scratch and carries over only the snapshot, so an old failure,
  // reference or pending package does not linger unless it is passed in again.
  void publish(SupportPhase phase, double progress = 0, std::optional<std::string> reference = std::nullopt,
               std::optional<SupportFailure> failure = std::nullopt,
               std::shared_ptr<const SupportPendingPackage> pending = nullptr) {
    SupportUploadState next;
    next.phase = phase;
    next.snapshot = state.value().snapshot;
    next.progress = progress;
    next.reference = std::move(reference);
    next.failure = failure;
    next.pending = std::move(pending);
    state.set(std::move(next));
  }

  void fail(SupportFailure kind) { publish(SupportPhase::failed, 0, std::nullopt, kind); }

  // Detaches before signalling the upload, so when that upload resumes it fails its live check and
  // returns without deleting the stored package. A later survey can then offer it.
  void dispose() {
    attached = false;
    ++generation;
    complete();
  }

  void complete() {
    if (cancelSignal && !cancelSignal->isCancelled()) cancelSignal->cancel();
  }

  // A missing provider and a failing one both read as no credentials, which send and retry report
  // as signInAgain.
  asio::awaitable<std::optional<Credentials>> credentials() {
    if (!deps.credentials) co_return std::nullopt;
    try {
      co_return co_await deps.credentials();
    } catch (...) {
      co_return std::nullopt;
    }
  }

  static asio::awaitable<std::optional<std::string>> optionalRead(
      const SupportUploadDeps::Async<std::optional<std::string>>& read) {
    if (!read) co_return std::nullopt;
    try {
      co_return co_await read();
    } catch (...) {
      co_return std::nullopt;
    }
  }

  struct Gathered {
    std::vector<std::string> secrets;
    std::optional<std::string> proxyUser;
  };

  // The texts the redactor replaces wherever they appear, and the proxy
  // user from the same settings read.
  asio::awaitable<Gathered> secrets(const Credentials& creds) {
    std::vector<std::optional<std::string>> candidates;
    candidates.emplace_back(creds.password);
    std::optional<std::string> proxyPassword = co_await optionalRead(deps.proxyPassword);
    candidates.push_back(std::move(proxyPassword));
    std::optional<std::string> installSecret = co_await optionalRead(deps.installSecret);
    candidates.push_back(std::move(installSecret));
    // Unlike the two optional reads above, a failure here is not caught: it leaves through
    // sendStep, and guard turns it into a generic failure.
    AppSettings settings = co_await deps.settings();
    for (auto& s : supportProxySecrets(settings.proxyHostPort)) candidates.emplace_back(std::move(s));
    co_return Gathered{supportRegisteredSecrets(candidates), settings.proxyUser};
  }

  std::optional<SupportUploadCap> capability() const {
    if (!deps.capability) return std::nullopt;
    return deps.capability();
  }

  // Runs once, from the constructor. Until it publishes, the state has no snapshot, so a send
  // returns without doing anything. A failed collection ends in a generic failure, and a kept
  // package is then not looked for.
  static asio::awaitable<void> survey(std::shared_ptr<Core> self) {
    std::shared_ptr<const SupportSnapshot> snapshot;
    if (self->deps.collect) {
      try {
        SupportSnapshot collected = co_await self->deps.collect();
        snapshot = std::make_shared<const SupportSnapshot>(std::move(collected));
      } catch (const std::exception& e) {
        self->log("support: survey failed (" + errorTypeName(e) + ")");
      } catch (...) {
        self->log("support: survey failed (" + errorTypeName(std::current_exception()) + ")");
      }
    }
    if (!self->attached) co_return;
    std::optional<SupportPendingPackage> pending;
    // A store error counts as no kept package, so it does not cost the user a good snapshot.
    try {
      pending = co_await pendingOf(self, snapshot != nullptr);
    } catch (...) {
      pending.reset();
    }
    if (!self->attached) co_return;
    SupportUploadState next;
    next.snapshot = snapshot;
    if (!pending) {
      next.phase = snapshot ? SupportPhase::ready : SupportPhase::failed;
      if (!snapshot) next.failure = SupportFailure::generic;
    } else {
      // Kept here as well as in the state, so retry need not load the package again.
      self->pendingRequest = supportUploadRequestOf(pending->request);
      next.phase = SupportPhase::unsent;
      next.pending = std::make_shared<const SupportPendingPackage>(std::move(*pending));
    }
    self->state.set(std::move(next));
  }

  static asio::awaitable<std::optional<SupportPendingPackage>> pendingOf(std::shared_ptr<Core> self,
                                                                         bool haveSnapshot) {
    if (!haveSnapshot || !self->deps.pending) co_return std::nullopt;
    // Expired packages go first, so the load below cannot offer one of them.
    self->deps.pending->deleteExpired();
    std::optional<Credentials> creds = co_await self->credentials();
    if (!self->attached) co_return std::nullopt;  // the screen is gone: leave the store alone
    const std::optional<SupportUploadCap> cap = self->capability();
    // Without credentials or a capability the package can be neither matched to an account nor
    // checked against the terms, so it stays stored for a later visit.
    if (!creds || !cap) co_return std::nullopt;
    std::optional<SupportPendingPackage> package = self->deps.pending->load(creds->username);
    if (!package) co_return std::nullopt;
    // A package agreed to under other terms is deleted, not offered: consent version 1 does not
    // carry over to terms 2.
    if (package->request.consentVersion == cap->terms) co_return package;
    self->deps.pending->deletePackage(package->request.uploadId);
    co_return std::nullopt;
  }

  // The action is a by-value parameter, so the lambda and its captures live in this frame for as
  // long as the step it started is running.
  template <class Action>
  static asio::awaitable<void> guard(std::shared_ptr<Core> self, Action action) {
    std::string typeName;
    try {
      co_await action();
      co_return;
    } catch (const std::exception& e) {
      typeName = errorTypeName(e);
    } catch (...) {
      typeName = errorTypeName(std::current_exception());
    }
    self->log("support: send failed (" + typeName + ")");
    // Only a busy phase becomes a failure; an outcome already published stays as it is.
    if (self->attached && supportPhaseBusy(self->state.value().phase)) {
      self->cancelSignal.reset();
      self->fail(SupportFailure::generic);
    }
  }

  // Moves through collecting, redacting and uploading. The snapshot and the capability are taken
  // once at the start, so the consent version, size limit and note limit in one package come from
  // the same reading.
  static asio::awaitable<void> sendStep(std::shared_ptr<Core> self, std::string language, std::string note) {
    const std::shared_ptr<const SupportSnapshot> snapshot = self->state.value().snapshot;
    const std::optional<SupportUploadCap> cap = self->capability();
    if (!snapshot || supportPhaseBusy(self->state.value().phase)) co_return;
    // No wait lies between the busy check and this publish, so a second send on the same thread
    // finds the phase busy and returns.
    const std::uint64_t gen = ++self->generation;
    self->publish(SupportPhase::collecting);

    std::optional<Credentials> creds = co_await self->credentials();
    if (!self->live(gen)) co_return;
    if (!creds) {
      self->fail(SupportFailure::signInAgain);
      co_return;
    }
    // Checked after the credentials, so a user who must sign in again is told that first.
    if (!cap) {
      self->fail(SupportFailure::notAvailable);
      co_return;
    }

    SupportPackJob job;
    job.input.uploadId = newSupportUploadId(self->deps.random ? *self->deps.random : secureRandom());
    job.input.consentVersion = cap->terms;
    job.input.app = supportAppInfoOf(kSupportVariant);
    const DeviceInfo device = self->deps.device ? self->deps.device() : DeviceInfo{};
    const bool television = self->deps.television && self->deps.television();
    job.input.device = supportDeviceInfoOf(device, kSupportVariant, television, language, self->deps.now());
    job.input.logs = snapshot->logParts;
    job.input.states = snapshot->stateParts;
    job.input.missing = snapshot->missing;
    job.maxZipBytes = cap->maxBytes;
    Gathered gathered = co_await self->secrets(*creds);
    if (!self->live(gen)) co_return;
    job.secrets = std::move(gathered.secrets);
    job.accountName = creds->username;
    job.proxyUser = std::move(gathered.proxyUser);
    job.homeDirs = self->deps.homeDirs ? self->deps.homeDirs() : std::vector<std::string>{};
    if (self->deps.serverHosts) {
      std::vector<std::string> hosts = co_await self->deps.serverHosts();
      job.serverHosts = std::move(hosts);
    }
    // Covers the wait for the server hosts; a cancel during it must not be overwritten by the
    // redacting phase.
    if (!self->live(gen)) co_return;
    self->publish(SupportPhase::redacting);

    // Copied now because the job is moved into the pack runner below.
    const std::string uploadId = job.input.uploadId;
    std::optional<SupportPackage> package;
    std::string failedName;
    std::optional<SupportFailure> failedKind;
    try {
      SupportPackage built = co_await self->deps.packRunner(std::move(job));
      package = std::move(built);
    } catch (const SupportPackageException& e) {
      failedName = std::string(supportPackageErrorName(e.error()));
      failedKind = e.error() == SupportPackageError::redactionGate ? SupportFailure::redaction
                   : e.error() == SupportPackageError::tooLarge    ? SupportFailure::tooLarge
                                                                   : SupportFailure::generic;
    } catch (const std::exception& e) {
      failedName = errorTypeName(e);
      failedKind = SupportFailure::generic;
    } catch (...) {
      failedName = errorTypeName(std::current_exception());
      failedKind = SupportFailure::generic;
    }
    // The handlers only record what went wrong, so a single live check decides for all of them
    // whether to log and publish. A cancelled build ends silently.
    if (failedKind) {
      if (self->live(gen)) {
        self->log("support: package failed (" + failedName + ")");
        self->fail(*failedKind);
      }
      co_return;
    }
    if (!self->live(gen)) co_return;  // cancelled while building: nothing is stored

    SupportUploadRequest request;
    request.uploadId = uploadId;
    request.consentVersion = cap->terms;
    request.note = std::move(note);
    request.noteLimit = cap->noteMax;
    request.lang = language;
    request.os = std::string(supportVariantOs(kSupportVariant));
    request.dist = "website";
    request.variant = std::string(supportVariantWire(kSupportVariant));
    request.version = kProgramVersion;
    request.build = "102";
    request.deviceId = supportDeviceIdOf(device.deviceId);
    request.zip = std::make_shared<const std::vector<std::uint8_t>>(std::move(package->zip));
    // This copy and the one passed to the upload share the zip bytes through the pointer.
    self->pendingRequest = request;

    if (self->deps.pending) {
      // Clears the store before saving, so an older package is not left beside the new one.
      self->deps.pending->deleteAll();
      SupportItems items;
      // Sources that were missing have no byte count and are left out of the stored list.
      for (const auto& item : snapshot->items)
        if (item.bytes) items.emplace_back(std::string(item.source.id), *item.bytes);
      self->deps.pending->save(supportPendingRequestOf(request), creds->username, items);
    }
    if (self->live(gen)) {
      co_await upload(self, gen, *creds, request);
      co_return;
    }
    // A cancel or the disposal landed while the package was being stored.
    if (self->deps.pending) self->deps.pending->deletePackage(uploadId);
    // The id is compared so that a newer request is not cleared by this older send.
    if (self->pendingRequest && self->pendingRequest->uploadId == uploadId) self->pendingRequest.reset();
  }

  // Shared by send and retry. The caller has already checked that gen is live and holds the
  // credentials.
  static asio::awaitable<void> upload(std::shared_ptr<Core> self, std::uint64_t gen, Credentials creds,
                                      SupportUploadRequest request) {
    self->publish(SupportPhase::uploading);
    rt::CancelToken signal;
    self->cancelSignal = signal;
    const std::uint64_t signalId = ++self->signalsMade;
    self->cancelSignalId = signalId;
    // Clears only this upload's own signal. If a later upload has installed another, the ids
    // differ and that one stays in place for cancel to use.
    auto clearSignal = [&self, signalId] {
      if (self->cancelSignal && self->cancelSignalId == signalId) self->cancelSignal.reset();
    };

    std::optional<ProxyConfig> proxy;
    bool proxyFailed = false;
    try {
      if (self->deps.proxy) {
        std::optional<ProxyConfig> read = co_await self->deps.proxy();
        proxy = std::move(read);
      }
    } catch (...) {
      proxyFailed = true;
    }
    // An unreadable proxy setting ends the upload instead of letting it go out without the proxy.
    // The stored package is not deleted.
    if (proxyFailed) {
      clearSignal();
      if (self->live(gen)) self->fail(SupportFailure::generic);
      co_return;
    }
    if (!self->live(gen)) co_return;

    std::weak_ptr<Core> weak = self;
    // Holds the core weakly, so a callback kept by the transport does not prolong its life. A zero
    // total is ignored to avoid dividing by it, and the clamp keeps the value between 0 and 1: 512
    // of 2048 gives 0.25.
    UploadProgress progress = [weak, gen](std::uint64_t sent, std::uint64_t total) {
      auto core = weak.lock();
      if (!core || !core->live(gen) || total == 0) return;
      double fraction = static_cast<double>(sent) / static_cast<double>(total);
      if (fraction < 0) fraction = 0;
      if (fraction > 1) fraction = 1;
      core->publish(SupportPhase::uploading, fraction);
    };
    // Copied before the request is moved away, since forget needs it afterwards.
    const std::string uploadId = request.uploadId;
    WriteResult<SupportUploadReceipt> result = co_await self->deps.writeApi->diagnosticsUpload(
        creds, std::move(request), signal, std::move(progress), std::move(proxy));
    clearSignal();
    if (!self->live(gen)) co_return;  // the package stays on disk

    // Drops both copies, the stored one and the one in memory, so neither retry nor a later survey
    // offers this package again.
    auto forget = [&self, &uploadId] {
      if (self->deps.pending) self->deps.pending->deletePackage(uploadId);
      self->pendingRequest.reset();
    };
    if (auto* ok = std::get_if<WriteOk<SupportUploadReceipt>>(&result)) {
      self->log("support: package sent " + ok->value.reference + (ok->value.duplicate ? " (duplicate)" : ""));
      forget();
      if (self->live(gen)) self->publish(SupportPhase::sent, 0, ok->value.reference);
      co_return;
    }
    // Reached after a cancel during the upload, which leaves the generation alone so that the live
    // check above still passes. The package is dropped and the screen returns to ready.
    if (auto* unreachable = std::get_if<WriteUnreachable>(&result); unreachable && unreachable->cancelled()) {
      forget();
      if (self->live(gen)) self->publish(SupportPhase::ready);
      co_return;
    }
    const SupportFailure kind = supportFailureOf(result);
    self->log("support: upload failed (" + std::string(supportFailureName(kind)) + ")");
    // Only an unavailable failure keeps the package, matching the one failure that retryStep
    // accepts.
    if (kind != SupportFailure::unavailable) forget();
    if ((kind == SupportFailure::consentOutdated || kind == SupportFailure::notEligible) &&
        self->deps.refreshAccount) {
      try {
        self->deps.refreshAccount();
      } catch (...) {
        // Only a refresh for the next visit; its failure changes nothing here.
      }
    }
    if (self->live(gen)) self->fail(kind);
  }

  // Allowed for a package found by the survey or after an unavailable failure; in other phases it
  // does nothing. The kept request goes out under its first upload id, not a new one.
  static asio::awaitable<void> retryStep(std::shared_ptr<Core> self) {
    const SupportUploadState& now = self->state.value();
    const bool allowed = now.phase == SupportPhase::unsent ||
                         (now.phase == SupportPhase::failed && now.failure == SupportFailure::unavailable);
    if (!allowed) co_return;
    const std::uint64_t gen = ++self->generation;
    std::optional<Credentials> creds = co_await self->credentials();
    if (!self->live(gen)) co_return;
    if (!creds) {
      self->fail(SupportFailure::signInAgain);
      co_return;
    }
    std::optional<SupportUploadRequest> request = self->pendingRequest;
    // Falls back to the store when no request is held in memory; finding nothing there either ends
    // in a generic failure.
    if (!request && self->deps.pending) {
      std::optional<SupportPendingPackage> loaded = self->deps.pending->load(creds->username);
      if (loaded) request = supportUploadRequestOf(std::move(loaded->request));
    }
    if (!self->live(gen)) co_return;
    if (!request) {
      self->fail(SupportFailure::generic);
      co_return;
    }
    co_await upload(self, gen, *creds, std::move(*request));
  }

  // Before the upload, raising the generation is enough: the running step stops at its next check
  // and ready is shown at once. During the upload only the signal is cancelled, and the upload
  // itself cleans up and publishes ready when its call returns.
  void cancel() {
    const SupportPhase phase = state.value().phase;
    if (phase == SupportPhase::collecting || phase == SupportPhase::redacting) {
      ++generation;
      publish(SupportPhase::ready);
    } else if (phase == SupportPhase::uploading) {
      complete();
    }
  }

  static asio::awaitable<void> discard(std::shared_ptr<Core> self) {
    const SupportUploadState& now = self->state.value();
    if (now.phase != SupportPhase::unsent || !now.pending) co_return;
    // Copied out first, because publishing ready replaces the state that now refers to.
    const std::string uploadId = now.pending->request.uploadId;
    ++self->generation;
    self->pendingRequest.reset();
    if (self->deps.pending) self->deps.pending->deletePackage(uploadId);
    if (self->attached) self->publish(SupportPhase::ready);
  }
};

// The survey gets its own share of the core, so it may outlast this object.
SupportUploadController::SupportUploadController(asio::any_io_executor executor, SupportUploadDeps deps)
    : _core(std::make_shared<Core>(executor, std::move(deps))) {
  rt::spawn(executor, Core::survey(_core));
}

SupportUploadController::~SupportUploadController() { _core->dispose(); }

rt::Observable<SupportUploadState>& SupportUploadController::state() noexcept { return _core->state; }

const SupportUploadState& SupportUploadController::current() const noexcept { return _core->state.value(); }

// Not a coroutine itself: it returns guard's, whose frame owns the core and both texts. The
// awaitable therefore stays valid if the controller is destroyed before it finishes.
asio::awaitable<void> SupportUploadController::send(std::string language, std::string note) {
  auto core = _core;
  return Core::guard(core, [core, language = std::move(language), note = std::move(note)]() mutable {
    return Core::sendStep(core, std::move(language), std::move(note));
  });
}

asio::awaitable<void> SupportUploadController::retry() {
  auto core = _core;
  return Core::guard(core, [core] { return Core::retryStep(core); });
}

void SupportUploadController::cancel() { _core->cancel(); }

// Runs without guard, so an error from the store reaches the caller.
asio::awaitable<void> SupportUploadController::discardPending() { return Core::discard(_core); }

}  // namespace qb
