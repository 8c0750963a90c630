// `diag send` in-process through runCli: the sign-in and the upload against
// a local HTTPS stand-in of the account service, the helper over a scripted
// link.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/diag/diag_send.hpp"
#include "cli/tests/cli_fakes.hpp"
#include "cli/tests/fake_helper.hpp"
#include "helper/client/ipc_error.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/support/support_redactor.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/test_ca.hpp"
#include "qb_core/testing/zip_entries.hpp"
#include "qb_core/util/base64.hpp"

namespace qb::cli {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;
using testing::ScriptedHelperChannel;

// A function-local static, so the authority is made on first use and shared by the server side and
// the clients. Both must use this one, or the TLS handshake between them would fail.
const qb::testing::TestCa& diagCa() {
  static const qb::testing::TestCa ca;
  return ca;
}

// This name, the password and the address below are planted in the helper's log, and the name also
// in HOME, so that a test can search the finished package for them.
constexpr const char* kDiagUser = "qbtester7";
constexpr const char* kDiagPassword = "hunter22-Zq";
constexpr const char* kDiagPublicAddress = "203.0.113.45";

// The first line carries all three planted values; the second carries none and must survive the
// scrubbing, which shows that the log was cleaned and not just dropped.
const std::string kDiagHelperLog = std::string("2026-12-19T09:00:00Z helper: login ") + kDiagUser +
                                   " password=" + kDiagPassword + " from " + kDiagPublicAddress + "\n" +
                                   "2026-12-19T09:00:01Z helper: tunnel up\n";

// Builds the sign-in answer with or without the "support_upload" part that permits sending. The
// object is left open until the return adds the last brace, so the optional part can be appended.
// Its limits come back in the upload request: "note_max" 200 as noteLimit and "terms" as
// consentVersion.
std::string diagLoginAnswer(bool withCap, std::int64_t maxBytes = 1048576) {
  std::string body = R"({"type":"success","status":"Active","expiration":"Mar 7 2030","sessions":1)";
  if (withCap)
    body += R"(,"support_upload":{"v":1,"max_bytes":)" + std::to_string(maxBytes) +
            R"(,"note_max":200,"terms":"2026-12-01"})";
  return HttpsStandIn::answer(200, "OK", body + "}");
}

// The account service on a loop of its own thread, for as long as a test
// runs the client on the client's own loop.
struct DiagAccountService {
  // Declaration order matters from here on: members are built top to bottom, and the thread at the
  // end starts running the loop at once, so what the handler touches has to exist before it.
  asio::io_context io;
  // Guards `login` and `upload`: the handler reads them on the service's thread while a test
  // replaces them from its own.
  std::mutex lock;
  std::string login = diagLoginAnswer(true);
  std::string upload =
      HttpsStandIn::answer(201, "Created", R"({"type":"ok","id":"QB-DIAG2026","duplicate":false})");
  // Routes by the target alone: a path containing "api_login" gets the sign-in answer and any
  // other path gets the upload answer. The answer is copied out while the lock is held.
  HttpsStandIn stand{io, diagCa(), [this](const CapturedRequest& r) -> std::optional<std::string> {
                       std::lock_guard guard(lock);
                       return r.target.find("api_login") != std::string::npos ? login : upload;
                     }};
  // Keeps io.run() from returning at a moment when the loop has nothing pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The last member on purpose, since the thread starts inside its own initializer.
  std::thread thread{[this] { io.run(); }};

  // stop() makes run() return even with an accept or a connection still pending, and join() then
  // waits for the thread before the members it uses are destroyed. Destroying a thread that is
  // still joinable would terminate the process.
  ~DiagAccountService() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Makes clients that are given the test authority's certificate to trust. The text is captured
  // by value, so the factory does not depend on this object once it is handed out.
  HttpClientFactory trusting() {
    return [pem = diagCa().caPem()](asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
  }
  // Takes effect from the next sign-in request, so one running service can serve several cases in
  // a row.
  void answerLogin(std::string text) {
    std::lock_guard guard(lock);
    login = std::move(text);
  }
  void answerUpload(std::string text) {
    std::lock_guard guard(lock);
    upload = std::move(text);
  }
  // Returns copies of the request paths, so a test can compare them after the lock is released.
  std::vector<std::string> targets() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& r : stand.requests()) out.push_back(r.target);
    return out;
  }
  // Adds one for each path that contains the upload endpoint. The lock is taken inside targets()
  // and must not be held here too, because std::mutex is not recursive.
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& t : targets()) n += t.find("diagnostics/upload") != std::string::npos;
    return n;
  }
};

// Wraps a whole log as one page: "next" is the offset just past its last byte and "eof" is true,
// so the client has no reason to ask for a second page and one source costs one request.
ScriptedHelperChannel::Reply diagLogPage(const std::string& text) {
  bj::object p;
  p["data"] = base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  p["next"] = static_cast<std::int64_t>(text.size());
  p["eof"] = true;
  return bj::value(std::move(p));
}

// The helper as a script: the logs, its hello, its status and capabilities.
ScriptedHelperChannel::Reply diagHelperAnswers(const helper::IpcRequest& r) {
  // The request's parameters are not looked at, so both log sources return the same text and both
  // carry the planted values.
  if (r.method == "diagLogs") return diagLogPage(kDiagHelperLog);
  if (r.method == "hello") return bj::value(bj::object{{"version", "6.2.2"}, {"protocol", 3}});
  if (r.method == "currentStatus") return bj::value(bj::object{{"state", "disconnected"}});
  if (r.method == "capabilities") return bj::value(bj::object{{"plans", true}});
  // Unknown methods get an error and not an empty answer, so an unexpected question from the
  // client shows up in the test.
  return helper::IpcError("unknown_method", r.method);
}

// A FakeCli wired to the local account service and the scripted helper, with a recorder in front
// of the real upload code. The service must outlive it, as it is held by reference, and several
// callbacks capture `this`, so the object has to stay where it was built.
struct DiagCli : testing::FakeCli {
  DiagAccountService& service;
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedHelperChannel>>> links =
      std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();
  // Filled before the upload is attempted, so it also holds the requests that the service then
  // refuses.
  std::vector<SupportUploadRequest> sent;
  std::vector<bool> sentViaProxy;
  qb::testing::TempDir dir{"qb-diag-cli"};

  explicit DiagCli(DiagAccountService& s, ScriptedHelperChannel::Script helper = diagHelperAnswers)
      : service(s) {
    // The home folder contains the account name, which gives the name a second way into the
    // package besides the helper's log.
    deps.env = {
        {"QB_USER", kDiagUser}, {"QB_PASSWORD", kDiagPassword}, {"HOME", "/home/" + std::string(kDiagUser)}};
    deps.accountApi =
        std::make_shared<AccountApi>(DeviceInfo{}, AccountApiOptions{s.stand.origin(), s.trusting()});
    deps.accountHost = "quillbarrow.net";
    deps.supportEmail = "support@quillbarrow.net";
    deps.osVersion = "Debian GNU/Linux 12 (bookworm)";
    deps.checkProxy = [](ProxyConfig) -> asio::awaitable<ProxyCheck> { co_return ProxyCheck::ok; };
    deps.now = [] { return std::chrono::system_clock::now(); };
    // The folder where --dry-run puts its file, so those files land in the temporary directory.
    deps.cwd = [this] { return dir.path(); };
    deps.writeFile = writePrivateFile;
    deps.uploadId = [] { return randomUploadId(); };
    // A null script leaves the engine as FakeCli set it up, and that is how a test gets a helper
    // that is down.
    if (helper) deps.connectEngine = testing::scriptedEngine(links, helper);
    // Records the request, then sends it through the real HttpAccountWriteApi, so status codes and
    // receipts are parsed by production code. The lambda is a coroutine that uses `this` after it
    // suspends, so deps.upload must stay in place until the upload has finished.
    deps.upload =
        [this](qb::Credentials c, SupportUploadRequest request,
               std::optional<ProxyConfig> proxy) -> asio::awaitable<WriteResult<SupportUploadReceipt>> {
      // Copied here, ahead of the std::move below that empties the parameter.
      sent.push_back(request);
      sentViaProxy.push_back(proxy.has_value());
      // Lives in the coroutine frame, which is why the result is awaited here: returning the inner
      // awaitable directly would let `api` die before the upload ran.
      HttpAccountWriteApi api(DeviceInfo{}, AccountWriteApiOptions{service.stand.origin() + "/api/app",
                                                                   "website", nullptr, service.trusting()});
      co_return co_await api.diagnosticsUpload(std::move(c), std::move(request), std::nullopt, {},
                                               std::nullopt);
    };
  }
  // Reads the first link alone; no link at all gives an empty list, so a test can compare without
  // checking first.
  std::vector<std::string> methods() const {
    return links->empty() ? std::vector<std::string>{} : links->front()->methods;
  }
};

// Holds standard output to the --json contract: one line, one object. A second line fails the
// count, and stray text around the object makes parse throw.
bj::object diagOnlyJson(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return bj::parse(out).as_object();
}

TEST(CliDiagSend, UploadAnswersMapToExitCodes) {
  DiagAccountService service;
  struct Case {
    std::string answer;
    int code;
    std::string reason;
    std::string message;
  };
  // The two 429 rows differ in the body alone: "limit":"day" adds "(per day)" to the message and
  // an empty object leaves it out. The 503 body is not JSON, and the message then rests on the
  // status code.
  const Case cases[] = {
      {HttpsStandIn::answer(401, "Unauthorized", "{}"), 3, "invalid_credentials",
       "the site did not accept the stored credentials: run `quillbarrow login` again"},
      {HttpsStandIn::answer(403, "Forbidden", R"({"error":"consent_outdated"})"), 4, "consent_outdated",
       "sending diagnostics is not available for this account (consent_outdated)"},
      {HttpsStandIn::answer(413, "Too Large", "{}"), 7, "payload_too_large",
       "the site refused the package (payload_too_large)"},
      {HttpsStandIn::answer(429, "Too Many", R"({"limit":"day"})"), 5, "rate_limited",
       "limit reached (per day): try again later"},
      {HttpsStandIn::answer(429, "Too Many", "{}"), 5, "rate_limited", "limit reached: try again later"},
      {HttpsStandIn::answer(503, "Unavailable", "busy"), 6, "service_unavailable",
       "couldn't send now (HTTP 503): try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 20));
    service.answerUpload(c.answer);
    // Built anew for each answer, so `sent` and the console start empty; the service is shared and
    // just gets a new answer.
    DiagCli cli(service);
    EXPECT_EQ(cli.run({"--json", "diag", "send", "--yes"}), c.code);
    auto error = diagOnlyJson(cli.console->outText)["error"].as_object();
    // The JSON error repeats the process exit code, so a script can rely on either.
    EXPECT_EQ(error["code"].as_int64(), c.code);
    EXPECT_EQ(error["reason"].as_string(), c.reason);
    EXPECT_EQ(error["message"].as_string(), c.message);
    // One attempt even for 429 and 503: the command tells the user to try again later and does not
    // retry by itself.
    EXPECT_EQ(cli.sent.size(), 1u);
  }

  // 200 with a receipt: the one JSON result, the terms and list on standard
  // error only.
  service.answerUpload(HttpsStandIn::answer(200, "OK", R"({"type":"ok","id":"QB-OK2026","duplicate":true})"));
  DiagCli cli(service);
  EXPECT_EQ(cli.run({"diag", "send", "--json", "--yes", "--note", "drops at 9"}), 0);
  EXPECT_EQ(cli.console->outText, "{\"sent\":true,\"reference\":\"QB-OK2026\",\"duplicate\":true}\n");
  // rfind with position 0 matches at the very start or not at all, so this means "begins with".
  // With --json the terms go to standard error to keep standard output parseable.
  EXPECT_EQ(cli.console->errText.rfind("Send diagnostics to support\n\nWhat we send: ", 0), 0u);
  EXPECT_NE(cli.console->errText.find("\nThe package:\n  logs/helper.log ("), std::string::npos);
  ASSERT_EQ(cli.sent.size(), 1u);
  EXPECT_EQ(cli.sent[0].note, "drops at 9");
  // Taken from the sign-in answer, as is the note limit: the request names the terms version that
  // the service announced in this run.
  EXPECT_EQ(cli.sent[0].consentVersion, "2026-12-01");
  EXPECT_EQ(cli.sent[0].noteLimit, 200);
  EXPECT_EQ(cli.sent[0].variant, "cli");
  EXPECT_EQ(cli.sent[0].lang, "en");
}

TEST(CliDiagSend, TheSentPackageHoldsNoPlantedSecretAndPassesTheGate) {
  DiagAccountService service;
  DiagCli cli(service);
  // With no --lang given, the locale picks the language: "ro_RO.UTF-8" becomes "ro", both for the
  // texts and for the request.
  cli.deps.env["LANG"] = "ro_RO.UTF-8";
  // A probe that answers is what puts state/network.json into the package; when it throws, as in
  // the next test, the entry is absent.
  cli.deps.linkProbe = []() -> asio::awaitable<std::optional<bj::object>> {
    co_return bj::object{{"kind", "ethernet"}};
  };
  EXPECT_EQ(cli.run({"diag", "send", "--yes"}), 0) << cli.console->errText;
  // "diagLogs" comes twice because there are two sources, helper and vpnclient, at one page each.
  EXPECT_EQ(cli.methods(),
            (std::vector<std::string>{"diagLogs", "diagLogs", "hello", "currentStatus", "capabilities"}));
  EXPECT_EQ(cli.links->front()->closes, 1);
  ASSERT_EQ(cli.sent.size(), 1u);
  EXPECT_EQ(service.uploads(), 1u);
  EXPECT_EQ(cli.sent[0].lang, "ro");

  // The gate gets the same secret and name that the run used. The plain searches in the loop stand
  // beside it on purpose, so a value the gate overlooks is still found.
  SupportRedactorInputs names;
  names.secrets = {std::string(kDiagPassword)};
  names.accountName = std::string(kDiagUser);
  const SupportRedactor gate(names);
  std::set<std::string> entries;
  for (const auto& e : qb::testing::readZipEntries(*cli.sent[0].zip)) {
    SCOPED_TRACE(e.name);
    entries.insert(e.name);
    EXPECT_EQ(e.bytes.find(kDiagPassword), std::string::npos);
    EXPECT_EQ(e.bytes.find(kDiagUser), std::string::npos);
    EXPECT_EQ(e.bytes.find(kDiagPublicAddress), std::string::npos);
    EXPECT_TRUE(gate.gateHits(e.bytes).empty());
    if (e.name == "manifest.json") {
      // One id names the package and its upload.
      auto manifest = bj::parse(e.bytes).as_object();
      EXPECT_EQ(manifest["upload_id"].as_string(), cli.sent[0].uploadId);
      EXPECT_EQ(manifest["consent_version"].as_string(), "2026-12-01");
    }
    if (e.name == "logs/helper.log") {
      EXPECT_NE(e.bytes.find("tunnel up"), std::string::npos);
    }
  }
  // Compared as a whole set, so an entry that nobody expected fails the test as much as one that
  // is absent.
  EXPECT_EQ(entries, (std::set<std::string>{"manifest.json", "logs/helper.log", "logs/vpnclient.log",
                                            "state/versions.json", "state/device.json", "state/network.json",
                                            "state/status.json"}));

  // The Romanian texts, letters with comma below and breve included.
  const std::string& out = cli.console->outText;
  EXPECT_EQ(
      out.rfind("Trimite diagnosticul la suport\n\nCe trimitem: jurnalele acestei aplica\u021bii \u0219i ",
                0),
      0u);
  EXPECT_NE(
      out.find("\nSe trimit doar din contul t\u0103u autentificat, printr-o conexiune criptat\u0103.\n\n"
               "Pachetul:\n  logs/helper.log ("),
      std::string::npos);
  EXPECT_NE(out.find("\nTrimis. Referin\u021ba QB-DIAG2026. Men\u021bioneaz-o c\u00e2nd scrii la "
                     "support@quillbarrow.net.\n"),
            std::string::npos);
}

TEST(CliDiagSend, WithTheHelperDownThePackageStillGoesOut) {
  DiagAccountService service;
  DiagCli cli(service, nullptr);  // the fake's engine refuses every connect
  cli.deps.linkProbe = []() -> asio::awaitable<std::optional<bj::object>> {
    throw std::runtime_error("no route table");
    // The co_return makes this lambda a coroutine, so the exception comes out where the probe is
    // awaited and not where it is called, as with a real probe that fails midway.
    co_return std::nullopt;
  };
  EXPECT_EQ(cli.run({"diag", "send", "--yes"}), 0) << cli.console->errText;
  EXPECT_NE(cli.console->outText.find("\n  helper: not on this device (not_running)\n"
                                      "  vpnclient: not on this device (not_running)\n"),
            std::string::npos)
      << cli.console->outText;
  EXPECT_NE(cli.console->outText.find(
                "\nSent. Reference QB-DIAG2026. Mention it when you write to support@quillbarrow.net.\n"),
            std::string::npos);
  ASSERT_EQ(cli.sent.size(), 1u);
  std::set<std::string> entries;
  for (const auto& e : qb::testing::readZipEntries(*cli.sent[0].zip)) entries.insert(e.name);
  // Without a helper and a link probe, the logs, the status and the network parts drop out, while
  // the versions and device parts still make a package worth sending.
  EXPECT_EQ(entries, (std::set<std::string>{"manifest.json", "state/versions.json", "state/device.json"}));
}

TEST(CliDiagSend, AccountWithoutTheCapabilityStopsBeforeTheHelperIsAsked) {
  DiagAccountService service;
  // The sign-in succeeds but lacks "support_upload", so the run has to stop on the account's
  // answer and not on a failed login.
  service.answerLogin(diagLoginAnswer(false));
  DiagCli cli(service);
  EXPECT_EQ(cli.run({"diag", "send", "--yes"}), 4);
  EXPECT_EQ(cli.console->errText, "quillbarrow: sending diagnostics is not available for this account yet\n");
  // No link was ever opened, so the helper was not asked for logs that could not be sent.
  EXPECT_TRUE(cli.links->empty());
  EXPECT_EQ(service.uploads(), 0u);
}

TEST(CliDiagSend, HelperRefusalsOfTheLogs) {
  DiagAccountService service;
  // Too old: one log request, both sources listed as too old, the rest asked.
  int logRequests = 0;
  DiagCli old(service, [&logRequests](const helper::IpcRequest& r) -> ScriptedHelperChannel::Reply {
    if (r.method == "diagLogs") {
      // Counts what the script was asked; the expected value 1 means the unknown_method answer to
      // the first source settles the second one too.
      ++logRequests;
      return helper::IpcError("unknown_method", "diagLogs");
    }
    return diagHelperAnswers(r);
  });
  EXPECT_EQ(old.run({"diag", "send", "--yes"}), 0);
  EXPECT_EQ(logRequests, 1);
  EXPECT_EQ(old.methods(), (std::vector<std::string>{"diagLogs", "hello", "currentStatus", "capabilities"}));
  EXPECT_NE(old.console->outText.find("  helper: not on this device (helper_too_old)\n"
                                      "  vpnclient: not on this device (helper_too_old)\n"),
            std::string::npos);

  // Kept for another user: listed as not permitted, with the note why.
  DiagCli other(service, [](const helper::IpcRequest& r) -> ScriptedHelperChannel::Reply {
    if (r.method == "diagLogs") return helper::IpcError("forbidden", "not yours");
    if (r.method == "currentStatus") return helper::IpcError("internal", "busy");
    return diagHelperAnswers(r);
  });
  EXPECT_EQ(other.run({"diag", "send", "--yes"}), 0);
  // "forbidden" is taken per source, so both are asked, unlike unknown_method above. The failed
  // "currentStatus" also ends the questions: "capabilities" is not asked after it.
  EXPECT_EQ(other.methods(), (std::vector<std::string>{"diagLogs", "diagLogs", "hello", "currentStatus"}));
  EXPECT_NE(other.console->outText.find("  vpnclient: not on this device (not_permitted)\n"),
            std::string::npos);
  EXPECT_NE(
      other.console->errText.find("quillbarrow: the VPN service's logs are kept for the user of the last "
                                  "VPN session: connect once from this account, or run the command as "
                                  "administrator\n"),
      std::string::npos);
  std::set<std::string> entries;
  for (const auto& e : qb::testing::readZipEntries(*other.sent.at(0).zip)) entries.insert(e.name);
  EXPECT_FALSE(entries.contains("state/status.json")) << "a failed status question leaves no status part";
}

// A send moments after another: the helper refuses a fresh snapshot for its
// window; the client waits it out once and asks again. A source that stays
// refused, or is refused for another reason, keeps its missing line.
TEST(CliDiagSend, ASnapshotTakenJustNowIsWaitedOutOnce) {
  const helper::IpcError tooSoon("bad_request",
                                 "a snapshot of this source was taken just now: page through it");
  struct Case {
    const char* name;
    std::chrono::seconds window;  // how long the helper still refuses a snapshot
    std::vector<std::string> logs;
    std::size_t missing;
    bool waits;
  };
  // The clock starts at 0. With a 7 s window the first request is refused, the client waits 10 s,
  // and 10 is past 7, so both logs arrive. With 3600 s the request after the wait is refused
  // again, and both sources end up missing with no second wait.
  const std::vector<Case> cases = {
      {"fresh", std::chrono::seconds(0), {"helper", "vpnclient"}, 0, false},
      {"both taken just now", std::chrono::seconds(7), {"helper", "vpnclient"}, 0, true},
      {"still refused after the wait", std::chrono::seconds(3600), {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed before `start` is read and before the client runs, so both use the manual clock
    // and the 10 s wait costs no real time.
    rt::ManualClock::Scope clock;
    asio::io_context io;
    testing::FakeCli cli;
    const auto start = rt::LoopClock::now();
    // The script captures the case, the start time and the error by reference; that works because
    // the channel is used within this one pass of the loop.
    auto channel = std::make_shared<ScriptedHelperChannel>(
        [&](const helper::IpcRequest& r) -> ScriptedHelperChannel::Reply {
          if (r.method != "diagLogs") return diagHelperAnswers(r);
          if (rt::LoopClock::now() - start < c.window) return tooSoon;
          return diagLogPage(kDiagHelperLog);
        });
    auto link = helper::HelperClient::over(io.get_executor(), channel);
    // Calls the collecting step directly, without sign-in or upload. The one-minute limit leaves
    // room for one 10 s wait but not for waiting out the 3600 s window.
    auto got = qb::testing::runFor(io, collectDiag(cli.deps, link, "en"), std::chrono::minutes(1));
    std::vector<std::string> logs;
    for (const auto& l : got.logs) logs.push_back(l.sourceId);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(got.missing.size(), c.missing);
    const bool noted =
        cli.console->errText.find("waiting 10 s for a fresh log snapshot\n") != std::string::npos;
    EXPECT_EQ(noted, c.waits) << cli.console->errText;
    // Both sides are booleans: the 10 s must have passed when a wait is expected, and must not
    // have passed when it is not.
    EXPECT_EQ(rt::LoopClock::now() - start >= std::chrono::seconds(10), c.waits);
  }
}

TEST(CliDiagSend, ConsentIsAskedOrRequired) {
  DiagAccountService service;
  {
    DiagCli cli(service);
    // FakeCli has no terminal unless a test sets one, so there is nobody to ask. The terms and the
    // list are still printed, which lets the user read them before running again with --yes.
    EXPECT_EQ(cli.run({"diag", "send"}), 2);
    EXPECT_NE(cli.console->outText.find("Send diagnostics to support\n"), std::string::npos);
    EXPECT_NE(cli.console->outText.find("\nThe package:\n"), std::string::npos);
    EXPECT_EQ(cli.console->errText,
              "quillbarrow: not sent: no terminal to ask; run again with --yes to agree\n");
    EXPECT_TRUE(cli.sent.empty());
  }
  // Case and surrounding blanks do not matter, and the Romanian "Da" counts as yes. An empty line
  // takes the default N, and nullopt, the end of input, is a refusal too.
  const std::pair<std::optional<std::string>, int> answers[] = {
      {"Da", 0}, {" yes ", 0}, {"", 2}, {"n", 2}, {std::nullopt, 2}};
  for (const auto& [answer, code] : answers) {
    SCOPED_TRACE(answer.value_or("<eof>"));
    DiagCli cli(service);
    cli.console->terminal = true;
    cli.console->input = {answer};
    EXPECT_EQ(cli.run({"--json", "diag", "send"}), code);
    // The question is asked in --json mode as well, through the prompt and not on standard output,
    // so the JSON line checked below stays alone.
    EXPECT_EQ(cli.console->prompts, (std::vector<std::string>{"Send? [y/N] "}));
    EXPECT_EQ(cli.sent.size(), code == 0 ? 1u : 0u);
    auto out = diagOnlyJson(cli.console->outText);
    if (code != 0) {
      EXPECT_EQ(out["error"].as_object()["reason"].as_string(), "declined");
    }
  }
}

TEST(CliDiagSend, DryRunWritesAPrivateFileAndUsesNoNetwork) {
  DiagAccountService service;
  DiagCli cli(service);
  cli.deps.env = {};
  // With the environment emptied too, no source of credentials is left. A dry run goes on without
  // them but has to warn that it cannot scrub a name it does not know.
  cli.keyring->entries.clear();
  EXPECT_EQ(cli.run({"--json", "diag", "send", "--dry-run"}), 0) << cli.console->errText;
  EXPECT_EQ(
      cli.console->errText,
      "quillbarrow: warning: no stored credentials; the package is scrubbed of addresses and of what the "
      "helper knew, but not of your account name or password: check it before you share it\n");
  EXPECT_TRUE(cli.console->prompts.empty());
  EXPECT_TRUE(service.targets().empty());
  auto out = diagOnlyJson(cli.console->outText);
  const std::string path(out["path"].as_string());
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), cli.dir.path());
  // The name is "qb-diag-", a 36-character UUID and ".zip": 12 + 36 = 48 characters. ASSERT,
  // because name[22] is read below.
  ASSERT_EQ(name.size(), std::string("qb-diag-.zip").size() + 36) << name;
  EXPECT_EQ(name.rfind("qb-diag-", 0), 0u);
  // Index 22 is the 8-character prefix plus offset 14 in the UUID, past "xxxxxxxx-xxxx-", where
  // the version digit stands; 4 marks a random UUID.
  EXPECT_EQ(name[8 + 14], '4');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the special bits as well as the permissions, so the mode must be exactly
  // 0600: read and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(out["bytes"].as_int64(), st.st_size);
  EXPECT_EQ(out["sent"], false);
  EXPECT_EQ(out["dryRun"], true);
  EXPECT_EQ(out["files"].as_array().front(), "logs/helper.log");
  std::vector<std::uint8_t> zip(static_cast<std::size_t>(st.st_size));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(zip.data()), st.st_size);
  // The list names every entry but the manifest itself.
  EXPECT_EQ(qb::testing::readZipEntries(zip).size(), out["files"].as_array().size() + 1);

  // A second run makes a new file; a name that exists fails and keeps it.
  EXPECT_EQ(cli.run({"diag", "send", "--dry-run"}), 0);
  // Counts the directory's entries: the default-constructed iterator is the end. The second run
  // got a new random id and so a second file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cli.dir.path()), {}), 2);
  const std::string fixed = "8a1e2f3c-1b2d-4e5f-9a6b-7c8d9e0f1a2b";
  // A fixed id forces the same file name twice: the first run below creates the file and the next
  // one collides with it.
  cli.deps.uploadId = [fixed] { return fixed; };
  EXPECT_EQ(cli.run({"diag", "send", "--dry-run"}), 0);
  const auto before = std::filesystem::file_size(cli.dir.path() + "/qb-diag-" + fixed + ".zip");
  // The console text adds up over the runs, so it is cleared to leave the failing run's message
  // alone.
  cli.console->errText.clear();
  EXPECT_EQ(cli.run({"diag", "send", "--dry-run"}), 7);
  EXPECT_NE(cli.console->errText.find("quillbarrow: could not write " + cli.dir.path() + "/qb-diag-" + fixed +
                                      ".zip: File exists\n"),
            std::string::npos)
      << cli.console->errText;
  // An unchanged size shows that the failed run did not truncate or rewrite the file that was
  // already there.
  EXPECT_EQ(std::filesystem::file_size(cli.dir.path() + "/qb-diag-" + fixed + ".zip"), before);

  cli.deps.cwd = [] { return std::string("/nonexistent-qb-folder"); };
  cli.console->outText.clear();
  EXPECT_EQ(cli.run({"--json", "diag", "send", "--dry-run"}), 7);
  auto error = diagOnlyJson(cli.console->outText)["error"].as_object();
  EXPECT_EQ(error["reason"], "write_failed");
  EXPECT_EQ(std::string(error["message"].as_string()),
            "could not write /nonexistent-qb-folder/qb-diag-" + fixed + ".zip: No such file or directory");
  // Checked again at the end, so it covers the failing runs too: none of them made a request to
  // the service.
  EXPECT_TRUE(service.targets().empty());
}

TEST(CliDiagSend, AccountAndProxyFailures) {
  DiagAccountService service;
  struct Case {
    CliEnv env;
    std::vector<std::string> args;
    int code;
    std::string reason;
  };
  // The rows fail at successive steps: no credentials, a user without a password, then a full
  // sign-in set whose proxy may not be bypassed.
  const Case cases[] = {
      {{}, {}, 3, "not_logged_in"},
      // A password that cannot be asked is a command-line problem here.
      {{{"QB_USER", kDiagUser}}, {}, 64, "no_terminal"},
      {{{"QB_USER", kDiagUser}, {"QB_PASSWORD", kDiagPassword}},
       {"--proxy", "10.9.9.9:3128", "--no-proxy-fallback"},
       6,
       "proxy_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DiagCli cli(service);
    cli.deps.env = c.env;
    // The proxy check fails in all rows, but it matters just to the last one, which names a proxy.
    cli.deps.checkProxy = [](ProxyConfig) -> asio::awaitable<ProxyCheck> {
      co_return ProxyCheck::unreachable;
    };
    std::vector<std::string> args = {"--json", "diag", "send", "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cli.run(args), c.code);
    EXPECT_EQ(std::string(diagOnlyJson(cli.console->outText)["error"].as_object()["reason"].as_string()),
              c.reason);
    EXPECT_TRUE(cli.sent.empty());
    // These failures come before the helper is contacted, so nothing was collected for a package
    // that could not be sent.
    EXPECT_TRUE(cli.links->empty());
  }

  // The proxy fails and falling back is allowed: sign-in and upload go direct.
  DiagCli cli(service);
  cli.deps.checkProxy = [](ProxyConfig) -> asio::awaitable<ProxyCheck> { co_return ProxyCheck::unreachable; };
  EXPECT_EQ(cli.run({"diag", "send", "--yes", "--proxy", "10.9.9.9:3128"}), 0) << cli.console->errText;
  // The proxy option reached the upload as empty: the decision to go direct, made after the failed
  // check, holds for the upload as well.
  EXPECT_EQ(cli.sentViaProxy, (std::vector<bool>{false}));
  // The address of the unused proxy must not leak into the package.
  for (const auto& e : qb::testing::readZipEntries(*cli.sent.at(0).zip))
    EXPECT_EQ(e.bytes.find("10.9.9.9"), std::string::npos) << e.name;

  // The account's byte limit is the package's: too small refuses to build.
  service.answerLogin(diagLoginAnswer(true, 200));
  DiagCli small(service);
  EXPECT_EQ(small.run({"diag", "send", "--yes"}), 7);
  EXPECT_EQ(small.console->errText,
            "quillbarrow: the package could not be built (tooLarge); nothing was sent\n");
  EXPECT_TRUE(small.sent.empty());
}

TEST(CliDiagSend, CommandLineErrorsExit64ButDiagAloneIs2) {
  DiagAccountService service;
  // Bad options give 64, while "diag" without a subcommand gives 2. The --json row also shows that
  // a command-line error is plain text on standard error, with standard output left empty.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"diag", "send", "--lang", "de"}, 64},
      {{"--json", "diag", "send", "--bogus"}, 64},
      {{"diag", "send", "--proxy", "nohost"}, 64},
      {{"diag"}, 2},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.back());
    DiagCli cli(service);
    EXPECT_EQ(cli.run(args), code);
    EXPECT_EQ(cli.console->outText, "");
    EXPECT_EQ(cli.console->errText.rfind("quillbarrow: ", 0), 0u);
    // The service is shared by the rows, so its request list also shows that none of the earlier
    // ones touched the network.
    EXPECT_TRUE(service.targets().empty());
  }
  DiagCli help(service);
  // Help that was asked for is a success: exit code 0 and the text on standard output, in contrast
  // to the usage errors above.
  EXPECT_EQ(help.run({"diag", "send", "--help"}), 0);
  EXPECT_NE(help.console->outText.find("Usage: quillbarrow diag send [--note TEXT] [--lang ro|en] [--yes] "
                                       "[--dry-run]\n"),
            std::string::npos);
  EXPECT_NE(
      help.console->outText.find("\n\nExit codes: 0 sent (or the --dry-run file written), 2 not agreed"),
      std::string::npos);
}

}  // namespace
}  // namespace qb::cli
