// The controller over the real package builder on its worker thread, the
// pending store on disk and the HTTPS write API against a local stand-in.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qb_core/account/account_write_api.hpp"
#include "qb_core/support/support_upload_controller.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/test_ca.hpp"
#include "qb_core/testing/zip_entries.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::HttpsStandIn;

TEST(SupportUploadControllerWire, AnUnavailableUploadIsKeptAndTheRetrySendsTheSameScrubbedPackage) {
  asio::io_context io;
  const testing::TestCa ca;
  // Declared before the service, whose handler counts through a reference to it, so it outlives
  // the service.
  int answered = 0;
  testing::HttpsStandInOptions options;
  // 4 MiB leaves room for a package at the 1 MiB capability limit set below, plus the form around
  // it.
  options.bodyLimit = 4u << 20;
  HttpsStandIn service(
      io, ca,
      [&answered](const CapturedRequest&) -> std::optional<std::string> {
        // The increment yields the old count: request 0 gets the 503, request 1 and later ones the
        // 201.
        if (answered++ == 0) return HttpsStandIn::answer(503, "Unavailable", "busy");
        return HttpsStandIn::answer(201, "Created", R"({"type":"ok","id":"QB-WIRE2026","duplicate":true})");
      },
      options);
  testing::TempDir dir("qb-upload-wire");
  testing::RecordingAppLog log;

  SupportUploadDeps deps;
  // The first log line carries the account name, the password and the proxy address in plain text,
  // matching what the credentials and settings callbacks below return. The second holds a word
  // that has to survive the scrubbing.
  deps.collect = []() -> asio::awaitable<SupportSnapshot> {
    SupportSnapshot s;
    SupportLogPart part;
    part.sourceId = "app";
    const std::string text =
        "2026-01-01T00:00:00Z app: signed in as alice with hunter22 via proxy.corp.example:8080\n"
        "2026-01-01T00:00:01Z app: connected\n";
    part.bytes.assign(text.begin(), text.end());
    part.cap = 4096;
    s.logParts.push_back(part);
    co_return s;
  };
  // The path callback refers to dir, so the directory object has to outlive the store.
  deps.pending = std::make_shared<SupportPendingStore>(
      [&dir] { return std::optional<std::string>(dir.path() + "/support"); });
  deps.credentials = []() -> asio::awaitable<std::optional<Credentials>> {
    co_return Credentials{"alice", "hunter22"};
  };
  deps.settings = []() -> asio::awaitable<AppSettings> {
    AppSettings settings;
    settings.proxyHostPort = "proxy.corp.example:8080";
    co_return settings;
  };
  deps.homeDirs = [] { return std::vector<std::string>{}; };
  deps.capability = [] {
    SupportUploadCap cap;
    cap.maxBytes = 1 << 20;
    cap.terms = "2026-01";
    return std::optional<SupportUploadCap>(cap);
  };
  deps.writeApi = std::make_shared<HttpAccountWriteApi>(
      DeviceInfo{}, AccountWriteApiOptions{service.origin() + "/api/app", "website", &log,
                                           [pem = ca.caPem()](asio::any_io_executor ex) {
                                             return std::make_unique<HttpClient>(ex,
                                                                                 HttpClientOptions{{pem}});
                                           }});
  deps.log = &log;
  // deps.packRunner stays the default: the worker thread.

  auto controller = std::make_unique<SupportUploadController>(io.get_executor(), deps);
  auto until = [&io](const std::function<bool()>& done) {
    return testing::driveUntil(io, done, 60s, {std::chrono::milliseconds(300)});
  };
  // Sending starts from the ready phase, which the controller reaches without a call from the test
  // while the loop is driven.
  ASSERT_TRUE(until([&] { return controller->current().phase == SupportPhase::ready; }));

  // detached drops the coroutine's outcome, an exception included, so the result is read from the
  // controller's phase.
  asio::co_spawn(io, controller->send("en", "drops hourly"), asio::detached);
  ASSERT_TRUE(until([&] { return controller->current().phase == SupportPhase::failed; }));
  EXPECT_EQ(controller->current().failure, SupportFailure::unavailable);
  auto kept = deps.pending->load("alice");
  ASSERT_TRUE(kept);
  const std::string zip(kept->request.zip.begin(), kept->request.zip.end());
  // An ASSERT, since the next line indexes the list. The count also shows that the failed attempt
  // made one request and did not repeat itself.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].body.find(zip), std::string::npos);

  // What was sent holds the log, scrubbed of the password, the account name
  // and the proxy's address.
  const auto entries = testing::readZipEntries(kept->request.zip);
  bool sawLog = false;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // rfind with position 0 can match at the start of the name alone, so this is a prefix test.
    if (e.name.rfind("logs/", 0) == 0) sawLog = e.bytes.find("connected") != std::string::npos;
    EXPECT_EQ(e.bytes.find("hunter22"), std::string::npos);
    EXPECT_EQ(e.bytes.find("alice"), std::string::npos);
    EXPECT_EQ(e.bytes.find("proxy.corp.example"), std::string::npos);
  }
  // Without this, an archive with no entries or with its log dropped would pass the three absence
  // checks above.
  EXPECT_TRUE(sawLog);

  asio::co_spawn(io, controller->retry(), asio::detached);
  ASSERT_TRUE(until([&] { return controller->current().phase == SupportPhase::sent; }));
  EXPECT_EQ(controller->current().reference, "QB-WIRE2026");
  ASSERT_EQ(service.requests().size(), 2u);
  // The zip text was taken from the store before the retry, so finding it here ties both requests
  // to the same bytes.
  EXPECT_NE(service.requests()[1].body.find(zip), std::string::npos);
  // A multipart field as it stands in the body: the end of its header, an empty line, the value
  // and a line end. Matching the name too keeps the same id elsewhere in the body from counting.
  const std::string idField = "name=\"upload_id\"\r\n\r\n" + kept->request.uploadId + "\r\n";
  EXPECT_NE(service.requests()[0].body.find(idField), std::string::npos);
  EXPECT_NE(service.requests()[1].body.find(idField), std::string::npos);
  // Success clears the stored package, so nothing is left to retry for this account.
  EXPECT_FALSE(deps.pending->load("alice"));
  // The suffix follows the duplicate flag in the 201 answer, which still counts as sent.
  EXPECT_EQ(log.lines.back(), "support: package sent QB-WIRE2026 (duplicate)");
}

// The worker thread hands a builder refusal back with its kind, and a built
// package with its bytes.
TEST(SupportUploadControllerWire, TheDefaultRunnerKeepsTheBuildersErrorKind) {
  auto job = [](std::string uploadId, std::int64_t maxZip) {
    SupportPackJob j;
    j.input.uploadId = std::move(uploadId);
    j.input.consentVersion = "2026-01";
    j.input.app = supportAppInfoOf(kSupportVariant);
    j.input.device.form = "desktop";
    SupportLogPart part;
    part.sourceId = "app";
    const std::string text = "2026-01-01T00:00:00Z app: a line of the log\n";
    part.bytes.assign(text.begin(), text.end());
    part.cap = 4096;
    j.input.logs.push_back(part);
    j.maxZipBytes = maxZip;
    j.secrets = {"hunter22"};
    j.accountName = "alice";
    return j;
  };
  struct Row {
    const char* name;
    SupportPackJob job;
    std::optional<SupportPackageError> error;
  };
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Even an empty ZIP archive takes 22 bytes for its end record, so no package can fit into the 16
  // of the last row.
  const std::vector<Row> rows = {
      {"built", job(id, 1 << 20), std::nullopt},
      {"bad upload id", job("not-an-id", 1 << 20), SupportPackageError::invalidInput},
      {"zip over the limit", job(id, 16), SupportPackageError::tooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    std::optional<SupportPackageError> error;
    std::vector<std::uint8_t> zip;
    // The closure is a temporary that lives until this full expression ends. The coroutine reaches
    // its captures through it, so it has to run to its end inside this call.
    testing::runFor(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            // A throw here skips the assignment and leaves zip empty, which the last check of the
            // loop relies on.
            SupportPackage package = co_await supportDefaultPackRunner(row.job);
            zip = std::move(package.zip);
          } catch (const SupportPackageException& e) {
            error = e.error();
          }
        }(),
        30s);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(zip.empty(), row.error.has_value());
  }
}

}  // namespace
}  // namespace qb
