/*
 * Drives the support upload controller through survey, send, retry, cancel, discard and disposal,
 * with a fake behind its injected dependencies and a real pending store in a temporary directory.
 * Each test sets fields on a rig, opens it, fires an event and runs the io context until nothing
 * more can proceed. It then compares the recorded states, pack jobs, upload calls, log lines and
 * file count. Closing a gate suspends the controller at one chosen wait, so a test can act in the
 * middle of an operation. The last tests check the helpers that gather secrets, hosts and text
 * forms.
 */
#include "qb_core/support/support_upload_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <stdexcept>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Phase = SupportPhase;
using Failure = SupportFailure;

// A wait that a test may hold open and release later.
struct UcGate {
  bool closed = false;
  rt::Completer<void> opened;

  asio::awaitable<void> pass() {
    if (!closed) co_return;
    // The waiter holds its own copy of the completer in the coroutine frame, so a later close(),
    // which assigns a new completer to the member, does not replace the one being waited on.
    // release() completes the member and wakes this copy, so the two must share their state.
    auto open = opened;
    co_await open.wait();
  }
  void close() {
    closed = true;
    // Each closing needs a fresh completer, because the one completed by an earlier release()
    // would let the next waiter straight through.
    opened = rt::Completer<void>();
  }
  void release() {
    closed = false;
    opened.complete();
  }
};

using UcResult = WriteResult<SupportUploadReceipt>;

// One recorded upload, copied at the moment of the call, so tests can inspect it after the
// controller has moved on or been destroyed.
struct UcUploadCall {
  Credentials credentials;
  SupportUploadRequest request;
  std::optional<ProxyConfig> proxy;
};

// Only diagnosticsUpload() is recorded and configurable; the other operations answer WriteInvalid
// at once and leave no trace in calls.
class UcFakeWriteApi final : public AccountWriteApi {
 public:
  std::vector<UcUploadCall> calls;
  UcResult result = WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-ABCD1234", false}};
  // Holds the upload until the cancel token fires, then answers cancelled.
  bool waitForCancel = false;
  UcGate gate;
  // Sent and total pairs reported on each upload. The defaults give the fractions 0, 0.5 and 1,
  // which the controller publishes after the uploading state it enters with.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progressSteps = {{0, 4}, {2, 4}, {4, 4}};

  asio::awaitable<WriteResult<Registration>> registerAccount(RegistrationForm,
                                                             std::optional<ProxyConfig>) override {
    co_return WriteInvalid{};
  }
  asio::awaitable<WriteResult<WriteNothing>> recover(std::string, std::optional<ProxyConfig>) override {
    co_return WriteInvalid{};
  }
  asio::awaitable<WriteResult<DeleteRequestResult>> deleteRequest(Credentials, bool, std::string,
                                                                  std::optional<ProxyConfig>) override {
    co_return WriteInvalid{};
  }
  asio::awaitable<WriteResult<WriteNothing>> deleteCancel(Credentials, std::optional<ProxyConfig>) override {
    co_return WriteInvalid{};
  }
  asio::awaitable<UcResult> diagnosticsUpload(Credentials credentials, SupportUploadRequest request,
                                              std::optional<rt::CancelToken> cancel, UploadProgress progress,
                                              std::optional<ProxyConfig> proxy) override {
    // The call is recorded before any suspension, so a test that holds the gate can already read
    // the request that is going out.
    calls.push_back({credentials, request, proxy});
    for (auto [sent, total] : progressSteps) progress(sent, total);
    if (waitForCancel && cancel) {
      co_await cancel->wait();
      co_return WriteUnreachable{SupportUploadCancelled{}};
    }
    co_await gate.pass();
    // The token is looked at again after the gate, so an upload that was cancelled while held
    // answers cancelled and not with the configured result.
    if (cancel && cancel->isCancelled()) co_return WriteUnreachable{SupportUploadCancelled{}};
    co_return result;
  }
};

// Sources 0 and 2 carry sizes of 120 and 7 bytes, while source 1 is missing with a reason. The mix
// lets a test see that only items with a size are stored beside the package. The at() calls need
// the Linux variant to have at least three sources.
SupportSnapshot ucSnapshot() {
  SupportSnapshot s;
  const auto sources = supportSourcesFor(SupportVariant::linux);
  s.items.push_back({sources.at(0), 120, std::nullopt});
  s.items.push_back({sources.at(1), std::nullopt, SupportMissingReason::notRunning});
  s.items.push_back({sources.at(2), 7, std::nullopt});
  SupportLogPart log;
  log.sourceId = "app";
  const std::string text = "2026-01-01T00:00:00Z app start\n";
  log.bytes.assign(text.begin(), text.end());
  log.cap = 1000;
  s.logParts.push_back(log);
  s.missing.push_back({"helper", SupportMissingReason::notRunning});
  return s;
}

// These values come back further on: maxBytes as the job's maxZipBytes, noteMax as the request's
// noteLimit and terms as the consent version. The survey also compares terms with the version of a
// stored package to decide whether to offer it again.
SupportUploadCap ucCap(std::string terms = "2026-01") {
  SupportUploadCap cap;
  cap.maxBytes = 1 << 20;
  cap.noteMax = 12;
  cap.terms = std::move(terms);
  return cap;
}

// Holds the inputs and the recordings of one test. Members are destroyed in reverse order: the
// subscription goes first, then the controller, and the io context last, so nothing is torn down
// under a live controller. The dependencies capture this, so a rig must stay where it was built.
struct UcRig {
  asio::io_context io;
  testing::TempDir dir{"qb-upload-controller"};
  std::shared_ptr<SupportPendingStore> store = std::make_shared<SupportPendingStore>(
      [this] { return std::optional<std::string>(dir.path() + "/support"); });
  std::shared_ptr<UcFakeWriteApi> api = std::make_shared<UcFakeWriteApi>();
  testing::RecordingAppLog log;

  bool haveCollector = true;
  bool collectorThrows = false;
  // The mixed case is deliberate for the tests: the job gets the name as "Alice", while the
  // pending store is keyed by "alice".
  std::optional<Credentials> credentials = Credentials{"Alice", "hunter22"};
  std::optional<SupportUploadCap> capability = ucCap();
  std::optional<std::string> proxyPassword = "pp-secret";
  bool proxyPasswordThrows = false;
  std::optional<std::string> installSecret = "install-xyz";
  AppSettings settings;
  bool settingsThrow = false;
  bool proxyThrows = false;
  // A set refusal wins over packThrows, because the pack runner tests it first. The two stand for
  // a refusal with a known kind and an unexpected exception.
  std::optional<SupportPackageError> packRefusal;
  bool packThrows = false;
  int refreshes = 0;

  // One gate for each dependency that suspends. Tests pick one through a pointer to member, so a
  // single loop can hold the controller at different waits.
  UcGate collectGate, credentialsGate, proxyPasswordGate, installSecretGate, settingsGate, hostsGate,
      packGate, proxyGate;
  std::vector<SupportPackJob> jobs;

  // The published history, starting with the state found at open(). It outlives dispose() and goes
  // on growing if the rig is opened again.
  std::vector<SupportUploadState> states;
  std::unique_ptr<SupportUploadController> controller;
  rt::Subscription listening;

  UcRig() {
    settings.proxyHostPort = "proxy.example.net:3128";
    settings.proxyUser = "puser";
  }

  // The lambdas read the rig's fields when they are called, so a test can change credentials,
  // capability or a throw flag after open() and affect only what follows the survey. haveCollector
  // is the exception: it is read here, so it must be set before open().
  SupportUploadDeps deps() {
    SupportUploadDeps d;
    if (haveCollector) {
      d.collect = [this]() -> asio::awaitable<SupportSnapshot> {
        co_await collectGate.pass();
        if (collectorThrows) throw std::runtime_error("collector broke");
        co_return ucSnapshot();
      };
    }
    d.pending = store;
    d.credentials = [this]() -> asio::awaitable<std::optional<Credentials>> {
      co_await credentialsGate.pass();
      co_return credentials;
    };
    d.proxyPassword = [this]() -> asio::awaitable<std::optional<std::string>> {
      co_await proxyPasswordGate.pass();
      if (proxyPasswordThrows) throw std::runtime_error("keyring locked");
      co_return proxyPassword;
    };
    d.installSecret = [this]() -> asio::awaitable<std::optional<std::string>> {
      co_await installSecretGate.pass();
      co_return installSecret;
    };
    d.settings = [this]() -> asio::awaitable<AppSettings> {
      co_await settingsGate.pass();
      if (settingsThrow) throw std::runtime_error("settings broke");
      co_return settings;
    };
    // The empty entry is passed on to the pack job unchanged, and the send test expects it there.
    d.homeDirs = [] { return std::vector<std::string>{"/home/alice", ""}; };
    d.serverHosts = [this]() -> asio::awaitable<std::vector<std::string>> {
      co_await hostsGate.pass();
      co_return std::vector<std::string>{"vpn1.example.org"};
    };
    d.device = [] {
      DeviceInfo info;
      info.deviceId = std::string(40, 'a');
      info.model = "ThinkPad";
      info.osVersion = "Debian 12";
      return info;
    };
    d.television = [] { return false; };
    d.capability = [this] { return capability; };
    d.refreshAccount = [this] { ++refreshes; };
    d.writeApi = api;
    d.proxy = [this]() -> asio::awaitable<std::optional<ProxyConfig>> {
      co_await proxyGate.pass();
      if (proxyThrows) throw std::runtime_error("proxy setting unreadable");
      co_return std::nullopt;
    };
    d.packRunner = [this](SupportPackJob job) -> asio::awaitable<SupportPackage> {
      // The job is recorded before the gate, so a held build still counts as started.
      jobs.push_back(job);
      co_await packGate.pass();
      if (packRefusal) throw SupportPackageException(*packRefusal, "refused");
      if (packThrows) throw std::logic_error("worker died");
      SupportPackage p;
      // The bytes contain the upload id, which lets a test prove that the uploaded zip is the one
      // built for that same request.
      const std::string zip = "zip of " + job.input.uploadId;
      p.zip.assign(zip.begin(), zip.end());
      co_return p;
    };
    d.log = &log;
    return d;
  }

  void open() {
    controller = std::make_unique<SupportUploadController>(io.get_executor(), deps());
    listening =
        controller->state().listen([this](const auto&, const SupportUploadState& s) { states.push_back(s); });
    // The listener hears only later changes, so the initial state is added by hand. This has to
    // happen before settle(), which runs the survey; afterwards the surveying state would already
    // be gone.
    states.push_back(controller->current());
    testing::settle(io);
  }
  void dispose() {
    // The subscription is dropped before the controller it listens to. After this the controller
    // pointer is null, so now() and the event helpers must not be used until open() is called
    // again.
    listening = {};
    controller.reset();
  }

  void start(asio::awaitable<void> op) {
    // With asio::detached an exception that escapes the operation is dropped, so tests judge the
    // outcome by state, log and calls. settle() also returns when the operation is suspended at a
    // closed gate, leaving it to be resumed by a release and a further settle().
    asio::co_spawn(io, std::move(op), asio::detached);
    testing::settle(io);
  }
  void send(std::string lang = "ro", std::string note = "it drops") {
    start(controller->send(std::move(lang), std::move(note)));
  }
  void retry() { start(controller->retry()); }
  void discard() { start(controller->discardPending()); }

  const SupportUploadState& now() const { return controller->current(); }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& s : states) out.push_back(s.phase);
    return out;
  }
  std::size_t filesOnDisk() const {
    std::error_code ec;
    // The directory does not exist until something has been stored, and iterating over a missing
    // one would throw. One stored package takes two files, so the tests read 2 as one package
    // pending and 0 as none.
    if (!fs::exists(dir.path() + "/support", ec)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() + "/support")) ++n;
    return n;
  }
  // Stores a package as an earlier run would have left it.
  SupportPendingRequest storeEarlier(std::string terms) {
    SupportPendingRequest r;
    r.uploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.consentVersion = std::move(terms);
    r.note = "earlier";
    r.noteLimit = 12;
    r.lang = "en";
    r.os = "linux";
    r.dist = "website";
    r.variant = "website";
    r.version = "6.2.2";
    r.build = "102";
    // Nothing here opens the archive, so any short byte sequence will do; the tests need only that
    // the same bytes come back from the store.
    r.zip = {'P', 'K', 1, 2, 3};
    // The key is the lower-case account name. With "Alice" signed in the survey still finds this
    // package, which shows that the controller lowers the name before it asks the store.
    store->save(r, "alice", {{"app", 5}});
    return r;
  }
  bool hasLine(std::string_view line) const {
    for (const auto& l : log.lines)
      if (l == line) return true;
    return false;
  }
};

// The end phase depends on the collector, the account and the terms of a stored package. A package
// under other terms is deleted, whereas a failed collector or a signed-out user leaves its two
// files in place, so it is not lost.
TEST(SupportUploadController, TheSurveyEndsByWhatItFound) {
  enum class Earlier { none, sameTerms, otherTerms };
  struct Row {
    const char* name;
    bool collector;
    bool throws;
    bool signedIn;
    Earlier earlier;
    Phase phase;
    std::optional<Failure> failure;
    std::size_t filesLeft;
  };
  const Row rows[] = {
      {"no collector", false, false, true, Earlier::none, Phase::failed, Failure::generic, 0},
      {"collector throws", true, true, true, Earlier::sameTerms, Phase::failed, Failure::generic, 2},
      {"nothing pending", true, false, true, Earlier::none, Phase::ready, std::nullopt, 0},
      {"pending, same terms", true, false, true, Earlier::sameTerms, Phase::unsent, std::nullopt, 2},
      {"pending, terms changed", true, false, true, Earlier::otherTerms, Phase::ready, std::nullopt, 0},
      {"pending, signed out", true, false, false, Earlier::sameTerms, Phase::ready, std::nullopt, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    rig.haveCollector = row.collector;
    rig.collectorThrows = row.throws;
    if (!row.signedIn) rig.credentials.reset();
    // The capability's terms are "2026-01", so the first value matches and the package is offered,
    // while "2025-07" counts as changed terms.
    if (row.earlier != Earlier::none)
      rig.storeEarlier(row.earlier == Earlier::sameTerms ? "2026-01" : "2025-07");
    rig.open();
    EXPECT_EQ(rig.states.front().phase, Phase::surveying);
    EXPECT_EQ(rig.states.front().progress, 0);
    EXPECT_EQ(rig.now().phase, row.phase);
    EXPECT_EQ(rig.now().failure, row.failure);
    EXPECT_EQ(rig.now().snapshot != nullptr, row.collector && !row.throws);
    EXPECT_EQ(rig.now().pending != nullptr, row.phase == Phase::unsent);
    if (rig.now().pending) {
      EXPECT_EQ(rig.now().pending->request.note, "earlier");
    }
    EXPECT_EQ(rig.filesOnDisk(), row.filesLeft);
    // Only the throwing collector writes this line. A missing collector ends in the same generic
    // failure without it.
    EXPECT_EQ(rig.hasLine("support: survey failed (std::runtime_error)"), row.throws);
  }
}

TEST(SupportUploadController, ASurveyThatOutlivesItsScreenDoesNothing) {
  struct Row {
    const char* name;
    UcGate UcRig::*gate;
  };
  for (const Row& row :
       {Row{"collector", &UcRig::collectGate}, Row{"credentials", &UcRig::credentialsGate}}) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    // Terms from 2025-07 differ from the capability's, so a survey that ran on after disposal
    // would remove both files. Finding them still there at the end shows that it stopped at the
    // held wait.
    rig.storeEarlier("2025-07");  // the survey would delete it
    (rig.*row.gate).close();
    rig.open();
    ASSERT_EQ(rig.now().phase, Phase::surveying);
    rig.dispose();
    (rig.*row.gate).release();
    testing::settle(rig.io);
    EXPECT_EQ(rig.states.size(), 1u);
    EXPECT_EQ(rig.filesOnDisk(), 2u);
  }
}

// Follows one send from end to end: the order of phases, what reaches the packer, what reaches the
// API, and an empty store once the receipt has arrived.
TEST(SupportUploadController, ASendBuildsStoresAndUploadsThePackage) {
  UcRig rig;
  rig.settings.proxyHostPort = "proxy.example.net:3128";
  // A two-character password is below the three characters needed to be registered as a secret, so
  // it must be absent from the job's list, yet the upload itself still signs in with it.
  rig.credentials = Credentials{"Alice", "pw"};  // too short to register
  rig.open();
  rig.send("ro", "the tunnel drops every hour");

  EXPECT_EQ(rig.phases(), (std::vector<Phase>{Phase::surveying, Phase::ready, Phase::collecting,
                                              Phase::redacting, Phase::uploading, Phase::uploading,
                                              Phase::uploading, Phase::uploading, Phase::sent}));
  std::vector<double> progress;
  for (const auto& s : rig.states)
    if (s.phase == Phase::uploading) progress.push_back(s.progress);
  // The first 0 is the state published on entering the upload. The other three come from the
  // fake's steps: 0/4, 2/4 and 4/4.
  EXPECT_EQ(progress, (std::vector<double>{0, 0, 0.5, 1}));
  ASSERT_NE(rig.states[1].snapshot, nullptr);
  // Compares pointers, not contents: every state after the survey shares one snapshot, so a send
  // does not collect again or lose it.
  for (std::size_t i = 1; i < rig.states.size(); ++i)
    EXPECT_EQ(rig.states[i].snapshot, rig.states[1].snapshot);
  EXPECT_EQ(rig.now().reference, "QB-ABCD1234");
  EXPECT_FALSE(rig.now().failure);
  EXPECT_TRUE(rig.hasLine("support: package sent QB-ABCD1234"));
  EXPECT_EQ(rig.filesOnDisk(), 0u);

  ASSERT_EQ(rig.jobs.size(), 1u);
  const SupportPackJob& job = rig.jobs[0];
  // The order is account password, proxy password, install secret, then the proxy setting and its
  // host. The password "pw" has been left out, so the list starts with the proxy password.
  EXPECT_EQ(job.secrets, (std::vector<std::string>{"pp-secret", "install-xyz", "proxy.example.net:3128",
                                                   "proxy.example.net"}));
  EXPECT_EQ(job.accountName, "Alice");
  EXPECT_EQ(job.proxyUser, "puser");
  EXPECT_EQ(job.homeDirs, (std::vector<std::string>{"/home/alice", ""}));
  EXPECT_EQ(job.serverHosts, (std::vector<std::string>{"vpn1.example.org"}));
  EXPECT_EQ(job.maxZipBytes, 1 << 20);
  EXPECT_EQ(job.input.consentVersion, "2026-01");
  EXPECT_EQ(job.input.device.locale, "ro");
  EXPECT_EQ(job.input.device.model, "ThinkPad");
  EXPECT_EQ(job.input.app.os, "linux");
  ASSERT_EQ(job.input.logs.size(), 1u);
  EXPECT_EQ(job.input.missing.size(), 1u);

  ASSERT_EQ(rig.api->calls.size(), 1u);
  const SupportUploadRequest& r = rig.api->calls[0].request;
  EXPECT_EQ(r.uploadId, job.input.uploadId);
  EXPECT_EQ(r.consentVersion, "2026-01");
  // The note is 27 characters and the limit 12, and both arrive as given: the controller passes
  // the limit along and does not shorten the note.
  EXPECT_EQ(r.note, "the tunnel drops every hour");
  EXPECT_EQ(r.noteLimit, 12);
  EXPECT_EQ(r.lang, "ro");
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.dist, "website");
  EXPECT_EQ(r.variant, "website");
  EXPECT_EQ(r.version, "6.2.2");
  EXPECT_EQ(r.build, "102");
  EXPECT_EQ(r.deviceId, std::string(40, 'a'));
  ASSERT_TRUE(r.zip);
  EXPECT_EQ(std::string(r.zip->begin(), r.zip->end()), "zip of " + r.uploadId);
  EXPECT_EQ(rig.api->calls[0].credentials, (Credentials{"Alice", "pw"}));
}

TEST(SupportUploadController, TheUploadStoresThePackageWithItsItemsBeforeItGoesOut) {
  UcRig rig;
  rig.open();
  // Holding the API call freezes the send after the package is stored and before an answer can
  // delete it, which is the only moment when the stored copy can be read.
  rig.api->gate.close();
  rig.send();
  ASSERT_EQ(rig.now().phase, Phase::uploading);
  auto loaded = rig.store->load("alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->request.uploadId, rig.api->calls.at(0).request.uploadId);
  // Source 1 had no size in the snapshot, so it has no entry here; the stored items are sources 0
  // and 2 with 120 and 7 bytes.
  EXPECT_EQ(loaded->items, (SupportItems{{std::string(rig.now().snapshot->items[0].source.id), 120},
                                         {std::string(rig.now().snapshot->items[2].source.id), 7}}));
  rig.api->gate.release();
  testing::settle(rig.io);
  EXPECT_EQ(rig.now().phase, Phase::sent);
  EXPECT_EQ(rig.filesOnDisk(), 0u);
}

// A new send is allowed from unsent, sent and failed, and it replaces whatever was pending. After
// an unavailable answer the old package is still on disk, so the count of two files during the new
// upload shows a replacement and not a second package.
TEST(SupportUploadController, ASendStartsFromEveryIdlePhaseWithASnapshot) {
  struct Row {
    const char* name;
    bool earlier;
    std::optional<UcResult> first;
    Phase from;
  };
  const std::vector<Row> rows = {
      {"unsent", true, std::nullopt, Phase::unsent},
      {"sent", false, UcResult{WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-FIRST", false}}},
       Phase::sent},
      {"failed, unavailable", false, UcResult{WriteServerError{500, std::nullopt}}, Phase::failed},
      {"failed, limit", false, UcResult{WriteRateLimited{std::nullopt, "day"}}, Phase::failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    if (row.earlier) rig.storeEarlier("2026-01");
    rig.open();
    if (row.first) {
      rig.api->result = *row.first;
      rig.send();
    }
    ASSERT_EQ(rig.now().phase, row.from);
    rig.api->result = WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-NEXT", false}};
    rig.api->gate.close();
    rig.send();
    ASSERT_EQ(rig.now().phase, Phase::uploading);
    // Only the new package is pending while it goes out.
    auto pending = rig.store->load("alice");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->request.uploadId, rig.api->calls.back().request.uploadId);
    EXPECT_EQ(rig.filesOnDisk(), 2u);
    // The earlier offer also leaves the published state, so the screen cannot offer a package that
    // the store has already replaced.
    EXPECT_FALSE(rig.now().pending);
    rig.api->gate.release();
    testing::settle(rig.io);
    EXPECT_EQ(rig.now().phase, Phase::sent);
    EXPECT_EQ(rig.now().reference, "QB-NEXT");
    EXPECT_EQ(rig.filesOnDisk(), 0u);
  }
}

// The second receipt field marks a duplicate. It changes only the log line; the phase and the
// reference are those of a normal success.
TEST(SupportUploadController, ADuplicateReceiptIsStillSent) {
  UcRig rig;
  rig.api->result = WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-DUPE", true}};
  rig.open();
  rig.send();
  EXPECT_EQ(rig.now().phase, Phase::sent);
  EXPECT_EQ(rig.now().reference, "QB-DUPE");
  EXPECT_TRUE(rig.hasLine("support: package sent QB-DUPE (duplicate)"));
}

// Credentials are checked before the capability, so a user who lacks both is asked to sign in.
// Both are removed after open(), so the survey ends in ready and the send itself has to notice.
TEST(SupportUploadController, ASendStopsBeforeBuildingWithoutCredentialsOrCapability) {
  struct Row {
    const char* name;
    bool signedIn;
    bool capable;
    Failure failure;
  };
  for (const Row& row : {Row{"signed out", false, true, Failure::signInAgain},
                         Row{"signed out, no capability", false, false, Failure::signInAgain},
                         Row{"no capability", true, false, Failure::notAvailable}}) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    rig.open();
    if (!row.signedIn) rig.credentials.reset();
    if (!row.capable) rig.capability.reset();
    rig.send();
    EXPECT_EQ(rig.phases(),
              (std::vector<Phase>{Phase::surveying, Phase::ready, Phase::collecting, Phase::failed}));
    EXPECT_EQ(rig.now().failure, row.failure);
    EXPECT_NE(rig.now().snapshot, nullptr);
    EXPECT_TRUE(rig.jobs.empty());
    EXPECT_TRUE(rig.api->calls.empty());
  }
}

TEST(SupportUploadController, ABuilderFailureEndsTheSendWithItsKind) {
  struct Row {
    std::optional<SupportPackageError> refusal;
    Failure failure;
    const char* line;
  };
  // A refusal by the packer is logged by its kind, while another exception is logged by its type
  // name. invalidInput has no failure of its own and ends in generic.
  const Row rows[] = {
      {SupportPackageError::redactionGate, Failure::redaction, "support: package failed (redactionGate)"},
      {SupportPackageError::tooLarge, Failure::tooLarge, "support: package failed (tooLarge)"},
      {SupportPackageError::invalidInput, Failure::generic, "support: package failed (invalidInput)"},
      {std::nullopt, Failure::generic, "support: package failed (std::logic_error)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    UcRig rig;
    rig.packRefusal = row.refusal;
    rig.packThrows = !row.refusal;
    rig.open();
    rig.send();
    EXPECT_EQ(rig.now().phase, Phase::failed);
    EXPECT_EQ(rig.now().failure, row.failure);
    // The state before the failure is still redacting, so uploading was never published. Saving
    // comes after a successful build, which is why no files are left.
    EXPECT_EQ(rig.states.at(rig.states.size() - 2).phase, Phase::redacting);
    EXPECT_TRUE(rig.hasLine(row.line));
    EXPECT_TRUE(rig.api->calls.empty());
    EXPECT_EQ(rig.filesOnDisk(), 0u);
  }
}

// Each row is checked twice: directly through supportFailureOf(), and through a whole send, where
// the failure also decides whether the package stays and whether the account is refreshed.
TEST(SupportUploadController, EachUploadResultHasItsFailureAndOnlyUnavailableKeepsThePackage) {
  auto refused = [](std::string code) { return UcResult{WriteRefused{std::move(code), {}, {}, {}}}; };
  // The optional text names the period of the limit. "day" and "month" have failures of their own;
  // no value and an unknown one such as "week" both fall back to the plain limit.
  auto limited = [](std::optional<std::string> limit) {
    return UcResult{WriteRateLimited{std::chrono::seconds(60), std::move(limit)}};
  };
  struct Row {
    const char* name;
    UcResult result;
    Failure failure;
    bool refresh;
  };
  const std::vector<Row> rows = {
      {"invalid_credentials", refused("invalid_credentials"), Failure::signInAgain, false},
      {"not_found", refused("not_found"), Failure::notAvailable, false},
      {"consent_required", refused("consent_required"), Failure::consentOutdated, true},
      {"consent_outdated", refused("consent_outdated"), Failure::consentOutdated, true},
      {"account_not_eligible", refused("account_not_eligible"), Failure::notEligible, true},
      {"forbidden", refused("forbidden"), Failure::notEligible, true},
      {"payload_too_large", refused("payload_too_large"), Failure::tooLarge, false},
      {"another code", refused("upload_id_reused"), Failure::generic, false},
      {"limit day", limited("day"), Failure::limitDay, false},
      {"limit month", limited("month"), Failure::limitMonth, false},
      {"limit unknown", limited(std::nullopt), Failure::limit, false},
      {"limit odd", limited("week"), Failure::limit, false},
      {"server error", UcResult{WriteServerError{503, std::nullopt}}, Failure::unavailable, false},
      {"unreachable", UcResult{WriteUnreachable{AccountFailure{FailureKind::timeout, "timed out"}}},
       Failure::unavailable, false},
      {"invalid fields", UcResult{WriteInvalid{{{"note", "too_long"}}}}, Failure::generic, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(supportFailureOf(row.result), row.failure);
    UcRig rig;
    rig.api->result = row.result;
    rig.open();
    rig.send();
    EXPECT_EQ(rig.now().phase, Phase::failed);
    EXPECT_EQ(rig.now().failure, row.failure);
    EXPECT_EQ(rig.now().progress, 0);
    EXPECT_FALSE(rig.now().reference);
    EXPECT_TRUE(rig.hasLine("support: upload failed (" + std::string(supportFailureName(row.failure)) + ")"));
    // Server errors and unreachable answers map to unavailable, the one failure after which a
    // retry can resend the same package. After the others the two files are deleted.
    const bool kept = row.failure == Failure::unavailable;
    EXPECT_EQ(rig.filesOnDisk(), kept ? 2u : 0u);
    // Consent and eligibility refusals call refreshAccount exactly once; the other failures must
    // not call it.
    EXPECT_EQ(rig.refreshes, row.refresh ? 1 : 0);
  }
}

// The retry reuses the stored request, so the upload id stays the same and the server can
// recognise the package. The packer must not run again, because that would give new bytes under an
// old id.
TEST(SupportUploadController, ARetryAfterUnavailableSendsTheSameIdAndZip) {
  UcRig rig;
  rig.api->result = WriteServerError{502, std::nullopt};
  rig.open();
  rig.send("en", "first try");
  ASSERT_EQ(rig.now().failure, Failure::unavailable);

  rig.api->result = WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-RETRY", true}};
  rig.retry();
  EXPECT_EQ(rig.now().phase, Phase::sent);
  ASSERT_EQ(rig.api->calls.size(), 2u);
  // The references are taken only after both uploads are recorded, since adding a call may move
  // the vector's elements.
  const auto& first = rig.api->calls[0].request;
  const auto& second = rig.api->calls[1].request;
  EXPECT_EQ(second.uploadId, first.uploadId);
  EXPECT_EQ(*second.zip, *first.zip);
  EXPECT_EQ(second.note, "first try");
  EXPECT_EQ(second.lang, "en");
  EXPECT_EQ(rig.jobs.size(), 1u);  // not built again
  EXPECT_EQ(rig.filesOnDisk(), 0u);
}

TEST(SupportUploadController, APackageLeftByAnEarlierRunIsOfferedAndRetriedAsStored) {
  UcRig rig;
  const SupportPendingRequest earlier = rig.storeEarlier("2026-01");
  rig.open();
  ASSERT_EQ(rig.now().phase, Phase::unsent);
  rig.retry();
  EXPECT_EQ(rig.now().phase, Phase::sent);
  ASSERT_EQ(rig.api->calls.size(), 1u);
  const auto& sent = rig.api->calls[0].request;
  // Turning the sent request back into its stored form compares all the stored fields at once,
  // including the note and language of the earlier run.
  EXPECT_EQ(supportPendingRequestOf(sent), earlier);
  EXPECT_EQ(rig.filesOnDisk(), 0u);
}

// The offer disappears from the state but the two files stay, so a later survey with credentials
// and the same terms can offer the package again.
TEST(SupportUploadController, ARetryWithoutCredentialsAsksToSignInAgain) {
  UcRig rig;
  rig.storeEarlier("2026-01");
  rig.open();
  rig.credentials.reset();
  rig.retry();
  EXPECT_EQ(rig.now().phase, Phase::failed);
  EXPECT_EQ(rig.now().failure, Failure::signInAgain);
  EXPECT_FALSE(rig.now().pending);
  EXPECT_TRUE(rig.api->calls.empty());
  EXPECT_EQ(rig.filesOnDisk(), 2u);
}

// These events must be ignored silently: no state is published and no upload starts. A package
// refused as too large is deleted, so retry has nothing to send even though the phase is failed.
TEST(SupportUploadController, EventsOutsideTheirPhasesChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(UcRig&)> reach;  // brings the rig to the phase
    std::function<void(UcRig&)> event;
  };
  auto sendWith = [](UcResult result) {
    // The result is captured by value, because the returned function is kept in the table and runs
    // after sendWith() has returned.
    return [result](UcRig& rig) {
      rig.api->result = result;
      rig.send();
    };
  };
  auto retry = [](UcRig& rig) { rig.retry(); };
  auto cancel = [](UcRig& rig) { rig.controller->cancel(); };
  auto discard = [](UcRig& rig) { rig.discard(); };
  auto nothing = [](UcRig&) {};
  const UcResult refusedTooLarge = WriteRefused{"payload_too_large", {}, {}, {}};
  const UcResult receipt = WriteOk<SupportUploadReceipt>{SupportUploadReceipt{"QB-OK00", false}};
  const std::vector<Row> rows = {
      {"retry in ready", nothing, retry},
      {"retry in sent", sendWith(receipt), retry},
      {"retry after tooLarge", sendWith(refusedTooLarge), retry},
      {"cancel in ready", nothing, cancel},
      {"cancel in sent", sendWith(receipt), cancel},
      {"cancel after tooLarge", sendWith(refusedTooLarge), cancel},
      {"discard in ready", nothing, discard},
      {"discard in sent", sendWith(receipt), discard},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    rig.open();
    row.reach(rig);
    // The counts are taken after reach, so the states and uploads needed to get to the phase are
    // not held against the event.
    const std::size_t published = rig.states.size();
    const std::size_t uploads = rig.api->calls.size();
    row.event(rig);
    EXPECT_EQ(rig.states.size(), published);
    EXPECT_EQ(rig.api->calls.size(), uploads);
  }
}

TEST(SupportUploadController, ASendWithoutSnapshotOrWhileBusyChangesNothing) {
  {
    UcRig rig;
    rig.haveCollector = false;
    rig.open();
    ASSERT_EQ(rig.now().phase, Phase::failed);
    rig.send();
    // The two states are surveying and failed; without a snapshot the send does not even enter
    // collecting.
    EXPECT_EQ(rig.states.size(), 2u);
  }
  struct Row {
    const char* name;
    UcGate UcRig::*gate;
    Phase phase;
  };
  // The gates stop one send in each of its three busy phases. The proxy gate serves for uploading
  // because the proxy is read after that phase is published and before the API is called.
  for (const Row& row : {Row{"collecting", &UcRig::credentialsGate, Phase::collecting},
                         Row{"redacting", &UcRig::packGate, Phase::redacting},
                         Row{"uploading", &UcRig::proxyGate, Phase::uploading}}) {
    SCOPED_TRACE(row.name);
    UcRig rig;
    rig.open();
    (rig.*row.gate).close();
    rig.send();
    ASSERT_EQ(rig.now().phase, row.phase);
    const std::size_t published = rig.states.size();
    // Both calls return without queueing anything, so once the gate opens the first send finishes
    // alone, with one upload.
    rig.send("en", "again");
    rig.retry();
    EXPECT_EQ(rig.states.size(), published);
    (rig.*row.gate).release();
    testing::settle(rig.io);
    EXPECT_EQ(rig.now().phase, Phase::sent);
    EXPECT_LE(rig.jobs.size(), 1u);
    EXPECT_EQ(rig.api->calls.size(), 1u);
  }
}

// Holding each wait of a send in turn, then cancelling or disposing: the
// attempt stops at the check after that wait and nothing is stored or sent.
TEST(SupportUploadController, EveryWaitOfASendChecksItsGeneration) {
  struct Row {
    const char* name;
    UcGate UcRig::*gate;
  };
  const Row rows[] = {
      {"credentials", &UcRig::credentialsGate},      {"proxy password", &UcRig::proxyPasswordGate},
      {"install secret", &UcRig::installSecretGate}, {"settings", &UcRig::settingsGate},
      {"server hosts", &UcRig::hostsGate},           {"build", &UcRig::packGate},
  };
  for (const auto& row : rows) {
    // The two ways to end an attempt differ in what may be checked: after a cancel the controller
    // is still there and shows ready, after disposal there is no controller to ask.
    for (const bool dispose : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (dispose ? ", disposed" : ", cancelled"));
      UcRig rig;
      rig.open();
      (rig.*row.gate).close();
      rig.send();
      ASSERT_TRUE(rig.now().phase == Phase::collecting || rig.now().phase == Phase::redacting);
      if (dispose) {
        rig.dispose();
      } else {
        rig.controller->cancel();
        EXPECT_EQ(rig.now().phase, Phase::ready);
        EXPECT_NE(rig.now().snapshot, nullptr);
      }
      // Counted after the cancel, whose ready state is therefore included. Anything published once
      // the gate opens would come from the abandoned attempt.
      const std::size_t published = rig.states.size();
      (rig.*row.gate).release();
      testing::settle(rig.io);
      EXPECT_EQ(rig.states.size(), published);
      if (!dispose) {
        EXPECT_EQ(rig.now().phase, Phase::ready);
      }
      EXPECT_TRUE(rig.api->calls.empty());
      EXPECT_EQ(rig.filesOnDisk(), 0u);
      // An abandoned attempt logs nothing either, neither a failure nor a success.
      EXPECT_TRUE(rig.log.lines.empty());
    }
  }
}

// Before the upload a cancel need not wait for anyone: ready is published while the packer is
// still held, and the package it returns later is dropped. The final send shows that the late
// result leaves no busy mark behind.
TEST(SupportUploadController, ACancelWhileRedactingPublishesReadyAtOnceAndStoresNothing) {
  UcRig rig;
  rig.open();
  rig.packGate.close();
  rig.send();
  ASSERT_EQ(rig.now().phase, Phase::redacting);
  rig.controller->cancel();
  EXPECT_EQ(rig.now().phase, Phase::ready);
  rig.packGate.release();
  testing::settle(rig.io);
  EXPECT_EQ(rig.now().phase, Phase::ready);
  EXPECT_EQ(rig.filesOnDisk(), 0u);
  EXPECT_TRUE(rig.api->calls.empty());
  // The controller is free for the next send.
  rig.send();
  EXPECT_EQ(rig.now().phase, Phase::sent);
}

// During an upload cancel() only signals the token. The phase stays uploading until the API
// answers, and only then does the controller delete the package and return to ready with progress
// 0.
TEST(SupportUploadController, ACancelWhileUploadingWaitsForTheCancelledResult) {
  UcRig rig;
  rig.api->waitForCancel = true;
  rig.open();
  rig.send();
  ASSERT_EQ(rig.now().phase, Phase::uploading);
  ASSERT_EQ(rig.filesOnDisk(), 2u);
  rig.controller->cancel();
  EXPECT_EQ(rig.now().phase, Phase::uploading);
  testing::settle(rig.io);
  EXPECT_EQ(rig.now().phase, Phase::ready);
  EXPECT_EQ(rig.now().progress, 0);
  EXPECT_EQ(rig.filesOnDisk(), 0u);
  // A retry has nothing to send any more.
  rig.retry();
  EXPECT_EQ(rig.now().phase, Phase::ready);
}

// Unlike a cancel, disposal keeps the stored package. Opening the rig again builds a new
// controller on the same store, and its survey offers the same upload id.
TEST(SupportUploadController, DisposalDuringTheUploadAbortsItAndKeepsThePackage) {
  UcRig rig;
  rig.api->waitForCancel = true;
  rig.open();
  rig.send();
  ASSERT_EQ(rig.now().phase, Phase::uploading);
  const std::size_t published = rig.states.size();
  rig.dispose();
  testing::settle(rig.io);
  EXPECT_EQ(rig.states.size(), published);
  EXPECT_EQ(rig.filesOnDisk(), 2u);

  // The next screen offers it again.
  rig.open();
  EXPECT_EQ(rig.now().phase, Phase::unsent);
  EXPECT_EQ(rig.now().pending->request.uploadId, rig.api->calls.at(0).request.uploadId);
}

// The package is saved before the proxy is read, so it remains on disk although the upload never
// starts. Without a check after that read, a destroyed controller could still send it.
TEST(SupportUploadController, DisposalWhileReadingTheProxyStartsNoUpload) {
  UcRig rig;
  rig.open();
  rig.proxyGate.close();
  rig.send();
  ASSERT_EQ(rig.now().phase, Phase::uploading);
  rig.dispose();
  rig.proxyGate.release();
  testing::settle(rig.io);
  EXPECT_TRUE(rig.api->calls.empty());
  EXPECT_EQ(rig.filesOnDisk(), 2u);
}

TEST(SupportUploadController, DiscardingThePendingPackageDeletesIt) {
  UcRig rig;
  rig.storeEarlier("2026-01");
  rig.open();
  ASSERT_EQ(rig.now().phase, Phase::unsent);
  rig.discard();
  EXPECT_EQ(rig.now().phase, Phase::ready);
  EXPECT_FALSE(rig.now().pending);
  EXPECT_EQ(rig.filesOnDisk(), 0u);
  // Discarding clears both the files and the offer, so this retry must leave the phase at ready
  // and make no call.
  rig.retry();  // nothing is offered any more
  EXPECT_EQ(rig.now().phase, Phase::ready);
  EXPECT_TRUE(rig.api->calls.empty());
}

// Failures of dependencies are not treated alike: settings and proxy errors end the send, while an
// unreadable proxy password only removes one entry from the secrets and the send goes on.
TEST(SupportUploadController, UnexpectedErrorsEndInGeneric) {
  {
    SCOPED_TRACE("settings throw inside the send");
    UcRig rig;
    rig.open();
    rig.settingsThrow = true;
    rig.send();
    EXPECT_EQ(rig.now().phase, Phase::failed);
    EXPECT_EQ(rig.now().failure, Failure::generic);
    EXPECT_TRUE(rig.hasLine("support: send failed (std::runtime_error)"));
    EXPECT_TRUE(rig.jobs.empty());
  }
  {
    SCOPED_TRACE("the proxy setting cannot be read");
    UcRig rig;
    rig.open();
    rig.proxyThrows = true;
    rig.send();
    EXPECT_EQ(rig.now().phase, Phase::failed);
    EXPECT_EQ(rig.now().failure, Failure::generic);
    EXPECT_TRUE(rig.api->calls.empty());
  }
  {
    SCOPED_TRACE("a failing proxy password read only drops that secret");
    UcRig rig;
    rig.open();
    rig.proxyPasswordThrows = true;
    rig.send();
    EXPECT_EQ(rig.now().phase, Phase::sent);
    // With the proxy password gone, the eight-character account password is followed directly by
    // the install secret.
    EXPECT_EQ(rig.jobs.at(0).secrets.at(0), "hunter22");
    EXPECT_EQ(rig.jobs.at(0).secrets.at(1), "install-xyz");
  }
}

TEST(SupportUploadController, ProgressIsBoundedAndNeedsATotal) {
  UcRig rig;
  // A total of 0 gives no fraction, so the first step publishes nothing. The second gives 1/4, or
  // 0.25, and the third 9/4, which is capped at 1. The 0 in the expected list is the state on
  // entering the upload.
  rig.api->progressSteps = {{5, 0}, {1, 4}, {9, 4}};
  rig.open();
  rig.send();
  std::vector<double> progress;
  for (const auto& s : rig.states)
    if (s.phase == Phase::uploading) progress.push_back(s.progress);
  EXPECT_EQ(progress, (std::vector<double>{0, 0.25, 1}));
}

TEST(SupportUploadController, ProxySettingsGiveWhatMustBeHidden) {
  struct Row {
    const char* setting;
    std::vector<std::string> secrets;
  };
  // Surrounding spaces are cut before the setting is used. The host is listed too when it differs
  // from the whole setting and is more than a plain word: "localhost:3128" gives only itself and
  // "squid" gives nothing. An IPv6 host keeps its brackets, and an address without a port is
  // listed once.
  const Row rows[] = {
      {"", {}},
      {"   ", {}},
      {"proxy.corp.example:8080", {"proxy.corp.example:8080", "proxy.corp.example"}},
      {"  proxy.corp.example:8080 ", {"proxy.corp.example:8080", "proxy.corp.example"}},
      {"localhost:3128", {"localhost:3128"}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"squid", {}},
      {":3128", {":3128"}},
      {"[2001:db8::1]:3128", {"[2001:db8::1]:3128", "[2001:db8::1]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(supportProxySecrets(row.setting), row.secrets);
  }
  // One- and two-character secrets are not registered.
  EXPECT_EQ(supportRegisteredSecrets({"a", "ab", "abc", std::nullopt, "", "abcd"}),
            (std::vector<std::string>{"abc", "abcd"}));
}

// The first half needs no directory: server b repeats the TLS name of a, and c has an empty host,
// so two names remain.
TEST(SupportUploadController, ServerHostsComeOnceInFirstSeenOrder) {
  VpnServer a;
  a.host = "a.example.org";
  a.tlsName = "tls.example.org";
  VpnServer b;
  b.host = "tls.example.org";
  VpnServer c;
  c.host = "";
  EXPECT_EQ(supportServerHosts({a, b, c}, std::nullopt),
            (std::vector<std::string>{"a.example.org", "tls.example.org"}));

  DirectoryServer s;
  s.id = "s1";
  s.ip = "198.51.100.7";
  s.tlsName = "s1.vpn.test";
  s.ports = {443};
  ServerEndpoint direct;
  direct.serverId = "s1";
  direct.dial = "198.51.100.7";
  direct.tlsName = "s1.vpn.test";
  ServerEndpoint named;
  named.serverId = "s1";
  named.dial = "s1-alt.vpn.test";
  named.tlsName = "a.example.org";
  // The first endpoint repeats the server's own address and TLS name, and the second brings a new
  // dial name with a TLS name already known from server a. One of the CDN hosts repeats the
  // server's TLS name as well.
  s.endpoints = {direct, named};
  CdnEndpoint cdn;
  cdn.serverId = "s1";
  cdn.tlsName = "edge.cdn.test";
  cdn.hosts = {"h1.cdn.test", "s1.vpn.test", "h2.cdn.test"};
  s.cdnEndpoints = {cdn};
  const auto directory = ServerDirectory::of("r1", ServerDirectory::Time{}, {s});
  // Twelve names go in and four are repeats, so eight come out. Configured servers come first,
  // then the directory server's address and TLS name, its endpoints, and the CDN name with its
  // hosts.
  EXPECT_EQ(supportServerHosts({a}, directory),
            (std::vector<std::string>{"a.example.org", "tls.example.org", "198.51.100.7", "s1.vpn.test",
                                      "s1-alt.vpn.test", "edge.cdn.test", "h1.cdn.test", "h2.cdn.test"}));
}

// The expected form is the type name, a dot and the name of the value, checked on two values of
// each enum.
TEST(SupportUploadController, TextFormsNameTheTypeAndValue) {
  EXPECT_EQ(supportPhaseText(Phase::unsent), "SupportPhase.unsent");
  EXPECT_EQ(supportPhaseText(Phase::failed), "SupportPhase.failed");
  EXPECT_EQ(supportFailureText(Failure::signInAgain), "SupportFailure.signInAgain");
  EXPECT_EQ(supportFailureText(Failure::generic), "SupportFailure.generic");
}

}  // namespace
}  // namespace qb
