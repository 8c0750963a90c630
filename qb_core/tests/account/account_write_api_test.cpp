#include "qb_core/account/account_write_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"
#include "qb_core/testing/tinyproxy.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::HttpsStandIn;

// One CA for the whole suite: making one costs a few runs of openssl.
const testing::TestCa& writeApiCa() {
  // Made at first use and kept until the program ends, so the references that the fixtures hold
  // stay valid.
  static const testing::TestCa ca;
  return ca;
}

// Keeps the lines so that tests can compare the whole log, including that nothing was written.
struct LinesLog final : AppLog {
  std::vector<std::string> lines;
  void write(std::string_view line) override { lines.emplace_back(line); }
};

// One line per outcome, so that a table can say what it expects.
template <class T>
std::string describeWrite(const WriteResult<T>& r) {
  if (std::holds_alternative<WriteOk<T>>(r)) return "WriteOk";
  if (const auto* no = std::get_if<WriteRefused>(&r)) {
    // Error, message and reason are always shown, with "null" for a missing one; the time is added
    // just when there is one.
    std::string s = "WriteRefused(" + no->error + ", " + no->message.value_or("null") + ", " +
                    no->reason.value_or("null");
    if (no->availableAt) s += ", " + formatIsoUtc(*no->availableAt);
    return s + ")";
  }
  if (const auto* bad = std::get_if<WriteInvalid>(&r)) return bad->toString();
  // WriteRateLimited::toString leaves the limit's name out, so it is appended here; otherwise a
  // table could not see it.
  if (const auto* limited = std::get_if<WriteRateLimited>(&r))
    return limited->toString() + (limited->limit ? " " + *limited->limit : "");
  if (const auto* failed = std::get_if<WriteServerError>(&r)) return failed->toString();
  const auto& down = std::get<WriteUnreachable>(r);
  // WriteUnreachable::toString names the kind alone. The failure's own text adds the detail, such
  // as "http: HTTP 200", which the tables need.
  if (const auto* f = std::get_if<AccountFailure>(&down.cause))
    return "WriteUnreachable(" + f->toString() + ")";
  return down.toString();
}

// The bytes are not a real archive; the upload carries them as they are. A fixed seed gives the
// same bytes on each run, so a failure can be repeated.
SupportZipBytes randomZip(std::size_t size, unsigned seed = 7) {
  std::mt19937_64 gen(seed);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    // The last copy is cut to what is left: a size of 10 copies 8 bytes and then 2, never writing
    // past the end.
    std::memcpy(bytes->data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// These values come back literally in the field list of the multipart test; change both together.
SupportUploadRequest uploadRequest(SupportZipBytes zip) {
  SupportUploadRequest r;
  r.uploadId = "6f1c2a4e-9b7d-4c3e-8a21-0f5e6d7c8b9a";
  r.consentVersion = "2026-01";
  r.note = "drops at night";
  r.lang = "en";
  r.os = "linux";
  r.dist = "website";
  r.variant = "linux";
  r.version = "6.2.2";
  r.build = "102";
  r.deviceId = std::string(40, 'd');
  r.zip = std::move(zip);
  return r;
}

// The password holds "&" and "=" because they separate form fields: a form body must escape them,
// a multipart body must not.
const Credentials kAna{"ana", "s3cret&="};

struct WriteService {
  asio::io_context io;
  const testing::TestCa& ca = writeApiCa();
  std::function<std::optional<std::string>(const CapturedRequest&)> respond = [](const CapturedRequest&) {
    return HttpsStandIn::answer(200, "OK", R"({"type":"success"})");
  };
  HttpsStandIn service;
  LinesLog log;
  // A timer of the test's own, gone before the loop it runs on.
  std::optional<rt::Timer> timer;

  // The handler looks up `respond` at each request, so a new answer takes effect from the next
  // one. It captures `this`, so the fixture must stay where it was built.
  explicit WriteService(testing::HttpsStandInOptions options = {})
      : service(
            io, ca, [this](const CapturedRequest& r) { return respond(r); }, std::move(options)) {}

  void answer(std::string bytes) {
    // The lambda owns the bytes and returns a copy, so the same answer can be given any number of
    // times.
    respond = [bytes = std::move(bytes)](const CapturedRequest&) { return bytes; };
  }
  HttpClientFactory trusting() {
    return [pem = ca.caPem()](asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
  }
  // The base as a build would give it, without its final "/".
  HttpAccountWriteApi api(DeviceInfo device = {}) {
    // The log goes in by address: the returned object must not outlive the fixture.
    return HttpAccountWriteApi(std::move(device),
                               {service.origin() + "/api/app", "website", &log, trusting()});
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // 150 seconds is more than the 120 the upload allows itself, so in the time limit test the
    // upload's own limit ends the call and not this one.
    return testing::runFor(io, std::move(op), 150s, {std::chrono::milliseconds(300)});
  }
  // back() on an empty vector is undefined, hence the empty text when nothing was logged.
  std::string lastLine() const { return log.lines.empty() ? "" : log.lines.back(); }
};

// Success needs both status 200 and type "success": the same body under 201, 302 or 407 is
// unreachable, and so is a 200 of type "ok".
TEST(AccountWriteApi, FormAnswersMapInTheirOrderAndFailuresLogOneLine) {
  // A failure line starts with the path of the call. The address given to recover is not part of
  // it.
  const std::string p = "account write /api/app/recover failed: ";
  // How the rate limit rows resolve: a numeric Retry-After header gives the delay, here 3600. With
  // an unreadable header the body's retry_after is taken, 60.5 cut to 60 or "120" read as a
  // number. A negative or missing delay leaves none, yet the outcome is still a rate limit.
  struct Case {
    // For a 422 the `errors` member decides first. A filled object gives WriteInvalid, an empty
    // one lets `error` speak, and an array without an `error` leaves the plain HTTP failure.
    std::string answer;
    // A reason is kept when it looks like a short code. Capitals, a hyphen or 33 characters drop
    // it while the refusal stands; 32 letters pass.
    std::string result;
    // The line can differ from the result: a line break inside an error code stays in the result
    // but becomes a blank in the log.
    std::string line;  // empty: no line
  } cases[] = {
      {HttpsStandIn::answer(200, "OK", R"({"type":"success","message":"sent"})"), "WriteOk", ""},
      {HttpsStandIn::answer(200, "OK", R"({"type":"ok"})"), "WriteUnreachable(http: HTTP 200)",
       p + "HTTP 200 http"},
      {HttpsStandIn::answer(407, "Proxy Authentication Required", R"({"type":"success"})"),
       "WriteUnreachable(http: HTTP 407)", p + "HTTP 407 http"},
      // Status first: a server error, a 401 and a 429 are decided before any JSON is read.
      {HttpsStandIn::answer(503, "Unavailable", "<html>busy"), "WriteServerError(503, null)",
       p + "HTTP 503 no_error_code"},
      {HttpsStandIn::answer(500, "Error", R"({"error":"db_down","errors":{"a":"b"}})"),
       "WriteServerError(500, db_down)", p + "HTTP 500 db_down"},
      {HttpsStandIn::answer(500, "Error", R"({"error":""})"), "WriteServerError(500, null)",
       p + "HTTP 500 no_error_code"},
      {HttpsStandIn::answer(401, "Unauthorized", R"({"type":"success","error":"other"})"),
       "WriteRefused(invalid_credentials, null, null)", p + "HTTP 401 invalid_credentials"},
      {HttpsStandIn::answer(429, "Too Many", "not json", {{"Retry-After", "3600"}}),
       "WriteRateLimited(3600s)", p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(429, "Too Many", R"({"retry_after":60.5,"limit":"day"})",
                            {{"Retry-After", "soon"}}),
       "WriteRateLimited(60s)", p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(429, "Too Many", R"({"retry_after":"120"})"), "WriteRateLimited(120s)",
       p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(429, "Too Many", R"({"retry_after":-3})"), "WriteRateLimited(null)",
       p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(429, "Too Many", ""), "WriteRateLimited(null)", p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(422, "Unprocessable", R"({"errors":{"mail":"mail_taken","username":["short"]}})"),
       R"(WriteInvalid({mail: mail_taken, username: ["short"]}))",
       p + "HTTP 422 invalid fields=(mail, username)"},
      {HttpsStandIn::answer(422, "Unprocessable", R"({"errors":{},"error":"x"})"),
       "WriteRefused(x, null, null)", p + "HTTP 422 x"},
      {HttpsStandIn::answer(422, "Unprocessable", R"({"errors":[1]})"), "WriteUnreachable(http: HTTP 422)",
       p + "HTTP 422 http"},
      {HttpsStandIn::answer(
           400, "Bad",
           R"({"error":"too_soon","message":"Later","available_at":"2026-03-01T10:00:00Z","reason":"cool_down"})"),
       "WriteRefused(too_soon, Later, cool_down, 2026-03-01T10:00:00.000Z)",
       p + "HTTP 400 too_soon reason=cool_down"},
      {HttpsStandIn::answer(403, "Forbidden", R"({"error":"blocked","message":"","available_at":"soon"})"),
       "WriteRefused(blocked, null, null)", p + "HTTP 403 blocked"},
      {HttpsStandIn::answer(400, "Bad", R"({"error":"x","reason":"Has_Capitals"})"),
       "WriteRefused(x, null, null)", p + "HTTP 400 x"},
      {HttpsStandIn::answer(400, "Bad", R"({"error":"x","reason":"with-hyphen"})"),
       "WriteRefused(x, null, null)", p + "HTTP 400 x"},
      {HttpsStandIn::answer(400, "Bad", R"({"error":"x","reason":")" + std::string(33, 'a') + R"("})"),
       "WriteRefused(x, null, null)", p + "HTTP 400 x"},
      {HttpsStandIn::answer(400, "Bad", R"({"error":"x","reason":")" + std::string(32, 'a') + R"("})"),
       "WriteRefused(x, null, " + std::string(32, 'a') + ")",
       p + "HTTP 400 x reason=" + std::string(32, 'a')},
      // A hostile code cannot add a line to the log.
      {HttpsStandIn::answer(400, "Bad", R"({"error":"x\nforged line"})"),
       "WriteRefused(x\nforged line, null, null)", p + "HTTP 400 x forged line"},
      {HttpsStandIn::answer(404, "Not Found", R"({"message":"gone"})"), "WriteUnreachable(http: HTTP 404)",
       p + "HTTP 404 http"},
      {HttpsStandIn::answer(302, "Found", R"({"type":"success"})"), "WriteUnreachable(http: HTTP 302)",
       p + "HTTP 302 http"},
      {HttpsStandIn::answer(201, "Created", R"({"type":"success"})"), "WriteUnreachable(http: HTTP 201)",
       p + "HTTP 201 http"},
      {HttpsStandIn::answer(200, "OK", R"([{"type":"success"}])"),
       "WriteUnreachable(format: Unexpected JSON)", p + "HTTP 200 format"},
  };
  WriteService s;
  auto api = s.api();
  for (const auto& c : cases) {
    s.answer(c.answer);
    // One fixture serves all rows, so the lines of the row before must go first.
    s.log.lines.clear();
    EXPECT_EQ(describeWrite(s.run(api.recover("ana@x.ro", std::nullopt))), c.result)
        << c.answer.substr(0, 70);
    if (c.line.empty())
      EXPECT_TRUE(s.log.lines.empty()) << s.lastLine();
    else
      EXPECT_EQ(s.log.lines, std::vector<std::string>{c.line}) << c.answer.substr(0, 70);
  }
  // Not JSON: the syntax error, logged by its kind only.
  s.answer(HttpsStandIn::answer(200, "OK", "<html>"));
  auto notJson = s.run(api.recover("ana", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<WriteUnreachable>(notJson));
  // Uses toString because describeWrite would add the parser's own message, which is not what is
  // checked here.
  EXPECT_EQ(std::get<WriteUnreachable>(notJson).toString(), "WriteUnreachable(syntax)");
  EXPECT_EQ(s.lastLine(), p + "HTTP 200 syntax");
}

TEST(AccountWriteApi, RecoverAndDeletionPostTheirFields) {
  WriteService s;
  auto api = s.api();
  // The fixture gives the base without its final slash; the paths are joined to the completed
  // form.
  EXPECT_EQ(api.base(), s.service.origin() + "/api/app/");
  EXPECT_EQ(describeWrite(s.run(api.recover("ana maria@x.ro", std::nullopt))), "WriteOk");
  EXPECT_EQ(describeWrite(s.run(api.deleteCancel(kAna, std::nullopt))), "WriteOk");
  s.answer(HttpsStandIn::answer(
      200, "OK", R"({"type":"success","scheduled_for":"2026-01-31T23:30:00+02:00","mailed":"yes"})"));
  auto requested = s.run(api.deleteRequest(kAna, true, "typed pw", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<WriteOk<DeleteRequestResult>>(requested)) << describeWrite(requested);
  const auto& value = std::get<WriteOk<DeleteRequestResult>>(requested).value;
  // The date is taken from the front of the text; the time and the offset after it do not show in
  // the result.
  EXPECT_EQ(value.scheduledFor, std::chrono::year_month_day(std::chrono::year(2026) / 1 / 31));
  // "yes" is a text and not a boolean, so the flag stays unset and the write still succeeds.
  EXPECT_EQ(value.mailed, std::nullopt);

  const auto& r = s.service.requests();
  ASSERT_EQ(r.size(), 3u);
  // Blanks become "+" and the password's "&" and "=" become %26 and %3D. Unescaped, the "&" would
  // end the password early and start another field.
  const std::pair<std::string, std::string> expected[] = {
      {"/api/app/recover", "ident=ana+maria%40x.ro"},
      {"/api/app/delete-cancel", "user=ana&parola=s3cret%26%3D"},
      {"/api/app/delete-request", "user=ana&parola=s3cret%26%3D&delete_password=typed+pw&delete_ack=1"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].method, "POST");
    EXPECT_EQ(r[i].target, expected[i].first);
    EXPECT_EQ(r[i].body, expected[i].second);
    EXPECT_EQ(r[i].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  }
  EXPECT_TRUE(s.log.lines.empty());
}

// Hands responses straight to the mapping function, with no connection involved.
TEST(AccountWriteApi, DeletionDatesAndTheMailedFlag) {
  // The date needs four, two and two digits with hyphens. A month of 13 is refused, but a day past
  // the month's end rolls over: February 30 of 2026 is two days after the 28th, so March 2. The
  // number 1 does not count as a true `mailed`.
  struct Case {
    const char* answer;
    std::optional<std::chrono::year_month_day> date;
    std::optional<bool> mailed;
  } cases[] = {
      {R"({"type":"success","scheduled_for":"2026-01-31","mailed":false})", std::chrono::year(2026) / 1 / 31,
       false},
      {R"({"type":"success","scheduled_for":"2026-02-30 10:00","mailed":true})",
       std::chrono::year(2026) / 3 / 2, true},
      {R"({"type":"success","scheduled_for":"31.01.2026"})", std::nullopt, std::nullopt},
      {R"({"type":"success","scheduled_for":"2026-13-01"})", std::nullopt, std::nullopt},
      {R"({"type":"success","scheduled_for":"2026-1-31"})", std::nullopt, std::nullopt},
      {R"({"type":"success","scheduled_for":20260131,"mailed":1})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = 200;
    response.body = c.answer;
    auto r = HttpAccountWriteApi::deleteRequestResultOf(response);
    // An unreadable date never turns an accepted deletion into a failure; it is merely missing
    // from the value.
    ASSERT_TRUE(std::holds_alternative<WriteOk<DeleteRequestResult>>(r)) << c.answer;
    const auto& v = std::get<WriteOk<DeleteRequestResult>>(r).value;
    EXPECT_EQ(v.scheduledFor, c.date) << c.answer;
    EXPECT_EQ(v.mailed, c.mailed) << c.answer;
  }
}

TEST(AccountWriteApi, SignUpSendsDeviceFactsOnlyWhenThereAreSome) {
  // The recommending name is trimmed, "  bob " going out as "bob". A blank one, as in `bare`,
  // leaves the field out.
  RegistrationForm form{"ana@x.ro", "ro", true, "p w", "  bob ", true, "ana"};
  DeviceInfo device;
  device.deviceId = std::string(40, 'a');
  // An empty model is left out of the body while the other device facts are still sent.
  device.model = "";
  DeviceInfo none;
  // DeviceInfo starts with a form and an install value (desktop and website in the body below),
  // and these already count as facts. Both must be emptied to reach the case without any, where
  // os, dist, version and build stay away too.
  none.form = "";
  none.install = "";
  RegistrationForm bare{"ana@x.ro", "en", false, "pw", " \t ", false, "ana"};

  WriteService s;
  auto withFacts = s.api(device);
  auto withoutFacts = s.api(none);
  s.answer(HttpsStandIn::answer(200, "OK", R"({"type":"success","user":"ana2"})"));
  auto made = s.run(withFacts.registerAccount(form, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<WriteOk<Registration>>(made)) << describeWrite(made);
  // The service may settle on another name than the one asked for, so "ana2" from the answer
  // replaces "ana".
  EXPECT_EQ(std::get<WriteOk<Registration>>(made).value.username, "ana2");
  // The text form hides the user name, so printing a registration does not reveal it.
  EXPECT_EQ(std::get<WriteOk<Registration>>(made).value.toString(), "Registration(<set>)");
  s.answer(HttpsStandIn::answer(200, "OK", R"({"type":"success","user":""})"));
  auto plain = s.run(withoutFacts.registerAccount(bare, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<WriteOk<Registration>>(plain)) << describeWrite(plain);
  // An empty name in the answer falls back to the one that was sent.
  EXPECT_EQ(std::get<WriteOk<Registration>>(plain).value.username, "ana");

  const auto& r = s.service.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "/api/app/register");
  EXPECT_EQ(r[0].body,
            "mail=ana%40x.ro&username=ana&pass1=p+w&terms=1&lang=ro&recommended=bob&newsletter=1"
            "&os=linux&dist=website&version=6.2.2&build=102&device_id=" +
                std::string(40, 'a') + "&form=desktop&install=website");
  // A refusal of the terms is sent as terms=0, while a newsletter that was not wanted is simply
  // absent.
  EXPECT_EQ(r[1].body, "mail=ana%40x.ro&username=ana&pass1=pw&terms=0&lang=en");

  s.answer(HttpsStandIn::answer(422, "Unprocessable", R"({"errors":{"mail":"mail_taken"}})"));
  EXPECT_EQ(describeWrite(s.run(withoutFacts.registerAccount(bare, std::nullopt))),
            "WriteInvalid({mail: mail_taken})");
  // Field names only: no value and no password reaches the line.
  EXPECT_EQ(s.lastLine(), "account write /api/app/register failed: HTTP 422 invalid fields=(mail)");
}

// A plain HTTP peer that sends `bytes` after the request head and then holds
// the connection without another word.
testing::LoopbackServer::Handler partialAnswer(std::string bytes) {
  // A coroutine lambda reads its captures through the closure and not from its own frame, so the
  // handler must stay alive in the server while a connection is being served.
  return [bytes](asio::ip::tcp::socket sock) -> asio::awaitable<void> {
    std::string head;
    char b[4096];
    // The head may arrive in several pieces, so it is collected until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.append(b, n);
    }
    // as_tuple turns an error into a returned value, so a client that has already gone does not
    // throw here.
    co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    // Reading on keeps the socket open until the client closes it. Returning now would close the
    // connection, and the client would see its end instead of a timeout.
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  };
}

// Both rows end as the same timeout outcome; what differs is whether a status had arrived, and
// that shows in the log line alone.
TEST(AccountWriteApi, TheTimeLimitAndAStatusThatArrivedBeforeIt) {
  rt::ManualClock::Scope manual;
  struct Case {
    std::string sent;
    std::string line;
  } cases[] = {
      {"", "account write /api/app/recover failed: timeout"},
      // The head came, the body never did: the line still names the status.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"type\":",
       "account write /api/app/recover failed: HTTP 200 timeout"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    testing::LoopbackServer peer(io, partialAnswer(c.sent));
    LinesLog log;
    // Plain HTTP with no client factory given, so these calls use the default client.
    HttpAccountWriteApi api(
        DeviceInfo{}, {"http://127.0.0.1:" + std::to_string(peer.port()) + "/api/app/", "website", &log});
    const auto started = rt::LoopClock::now();
    auto r = testing::runFor(io, api.recover("ana", std::nullopt), 30s, {std::chrono::milliseconds(300)});
    EXPECT_EQ(describeWrite(r), "WriteUnreachable(timeout: HTTP request timed out)");
    // The form writes' limit is 10 seconds on the loop's clock. runFor allows 30, so the call
    // ended by its own limit.
    EXPECT_GE(rt::LoopClock::now() - started, 10s);
    EXPECT_LT(rt::LoopClock::now() - started, 11s);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
  }
}

TEST(AccountWriteApi, NoServiceListeningIsASocketFailureWithoutStatus) {
  asio::io_context io;
  unsigned short port;
  {
    // Opened just to be given a free port. The server is gone at the end of the block, so nothing
    // listens there when the call is made, and `port` is declared outside to outlast it.
    testing::LoopbackServer closed(io, partialAnswer(""));
    port = closed.port();
  }
  LinesLog log;
  HttpAccountWriteApi api(DeviceInfo{},
                          {"http://127.0.0.1:" + std::to_string(port) + "/api/app/", "website", &log});
  auto r = testing::runFor(io, api.deleteCancel(kAna, std::nullopt), 10s);
  ASSERT_TRUE(std::holds_alternative<WriteUnreachable>(r));
  EXPECT_EQ(std::get<WriteUnreachable>(r).toString(), "WriteUnreachable(socket)");
  EXPECT_EQ(log.lines, std::vector<std::string>{"account write /api/app/delete-cancel failed: socket"});
}

// The parts of a multipart body, split at the boundary.
std::vector<std::string> partsOf(const std::string& body, const std::string& boundary) {
  // Works on bodies whose content does not contain the separator; a match inside the package would
  // split it.
  std::vector<std::string> parts;
  const std::string sep = "--" + boundary;
  std::size_t at = body.find(sep);
  while (at != std::string::npos) {
    std::size_t next = body.find(sep, at + sep.size());
    // The closing delimiter begins with the separator too. It ends the last part, and since no
    // separator follows it, the loop stops before taking the tail for a part.
    if (next == std::string::npos) break;
    // Skips the line break after the separator and drops the one before the next, 4 characters
    // together. With boundary "b" and the body "--b", break, "X", break, "--b--", the separators
    // are at 0 and 8, so it takes 8 - 0 - 3 - 4 = 1 character from position 5: "X".
    parts.push_back(body.substr(at + sep.size() + 2, next - at - sep.size() - 4));
    at = next;
  }
  return parts;
}

TEST(AccountWriteApi, TheUploadStreamsItsBodyWithLengthAndProgress) {
  testing::HttpsStandInOptions options;
  // 4 MiB, well above the 200000 bytes of the package and the fields around it.
  options.bodyLimit = 4u << 20;
  WriteService s(options);
  s.answer(HttpsStandIn::answer(201, "Created", R"({"type":"ok","id":"QB-7K2M9Q","duplicate":true})"));
  auto zip = randomZip(200000);
  auto api = s.api();
  // The callback fills this by reference, which holds because `run` returns after the upload has
  // finished.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto result = s.run(api.diagnosticsUpload(
      kAna, uploadRequest(zip), std::nullopt,
      [&](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); }, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<WriteOk<SupportUploadReceipt>>(result)) << describeWrite(result);
  EXPECT_EQ(std::get<WriteOk<SupportUploadReceipt>>(result).value.reference, "QB-7K2M9Q");
  EXPECT_TRUE(std::get<WriteOk<SupportUploadReceipt>>(result).value.duplicate);
  EXPECT_TRUE(s.log.lines.empty());

  ASSERT_EQ(s.service.requests().size(), 1u);
  const auto& req = s.service.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/app/diagnostics/upload");
  auto type = req.header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=qb-diag-", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  // The fixed "qb-diag-" is 8 characters, which leaves 24 that can differ between uploads.
  EXPECT_EQ(boundary.size(), 32u);
  // The length is announced before the body is streamed and must match it to the byte. That is why
  // there is no Transfer-Encoding: the body is sent in pieces but not in HTTP's chunked framing.
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_FALSE(req.header("Transfer-Encoding"));

  auto parts = partsOf(req.body, boundary);
  // The order is part of the check. The credentials come first, `consent` goes out as 1 beside its
  // version, and the password stands unescaped, unlike in the form writes.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"user", "ana"},
      {"parola", "s3cret&="},
      {"upload_id", "6f1c2a4e-9b7d-4c3e-8a21-0f5e6d7c8b9a"},
      {"consent", "1"},
      {"consent_version", "2026-01"},
      {"note", "drops at night"},
      {"lang", "en"},
      {"os", "linux"},
      {"dist", "website"},
      {"variant", "linux"},
      {"version", "6.2.2"},
      {"build", "102"},
      {"device_id", std::string(40, 'd')},
  };
  // One part more than the fields: the package, which comes last.
  ASSERT_EQ(parts.size(), fields.size() + 1);
  for (std::size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ(parts[i],
              "Content-Disposition: form-data; name=\"" + fields[i].first + "\"\r\n\r\n" + fields[i].second);
  const std::string fileHead =
      "Content-Disposition: form-data; name=\"package\"; filename=\"diag.zip\"\r\nContent-Type: "
      "application/zip\r\n\r\n";
  EXPECT_EQ(parts.back().substr(0, fileHead.size()), fileHead);
  // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both texts of 200000 bytes when
  // they differ.
  EXPECT_TRUE(parts.back().substr(fileHead.size()) == std::string(zip->begin(), zip->end()));
  // The 6 extra characters are the two hyphens before the boundary, the two after it and the final
  // line break.
  EXPECT_EQ(req.body.substr(req.body.size() - boundary.size() - 6), "--" + boundary + "--\r\n");

  // 64 KiB a chunk, the last one shorter; the total never changes.
  const std::uint64_t total = req.body.size();
  // Division rounded up. The body is a little over 200000 bytes, so there are 4 reports: 65536,
  // 131072, 196608 and then the total itself.
  ASSERT_EQ(progress.size(), (total + 65535) / 65536);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].first, std::min<std::uint64_t>((i + 1) * 65536, total));
    EXPECT_EQ(progress[i].second, total);
  }
  testing::driveUntil(
      s.io, [&] { return s.service.closedConnections() == 1; }, 5s);
  EXPECT_EQ(s.service.closedConnections(), 1);
}

// Success differs from the form writes: status 200 or 201, type "ok", and a reference such as
// QB-ABCD. The same reference in small letters is a format failure. A 200 with a body that is not
// JSON counts as an HTTP failure here, where a form write reports a syntax failure.
TEST(AccountWriteApi, UploadAnswersMapByStatus) {
  const std::string p = "account write /api/app/diagnostics/upload failed: ";
  // Several statuses carry a code of their own. 401, 404, 411, 413 and 415 give theirs whatever
  // the body says in these rows, while 400 and 403 prefer the body's `error` and fall back to
  // bad_request and forbidden. A 402 has no fallback, so without an `error` it is merely
  // unreachable.
  struct Case {
    std::string answer;
    // A refusal keeps less than for form writes: the 400 row drops both the message and the time
    // and keeps the reason, and the 403 row drops its reason too. Of the limits, "month" is kept
    // and "week" is not.
    std::string result;
    // Empty when no line is expected, as in the table of the form writes.
    std::string line;
  } cases[] = {
      {HttpsStandIn::answer(200, "OK", R"({"type":"ok","id":"QB-ABCD"})"), "WriteOk", ""},
      {HttpsStandIn::answer(200, "OK", R"({"type":"success","id":"QB-ABCD"})"),
       "WriteUnreachable(http: HTTP 200)", p + "HTTP 200 http"},
      {HttpsStandIn::answer(201, "Created", R"({"type":"ok","id":"qb-abcd"})"),
       "WriteUnreachable(format: No upload reference)", p + "HTTP 201 format"},
      {HttpsStandIn::answer(200, "OK", "<html>"), "WriteUnreachable(http: HTTP 200)", p + "HTTP 200 http"},
      {HttpsStandIn::answer(407, "Proxy", R"({"error":"x"})"), "WriteUnreachable(http: HTTP 407)",
       p + "HTTP 407 http"},
      {HttpsStandIn::answer(502, "Bad Gateway", R"({"error":"upstream"})"), "WriteServerError(502, upstream)",
       p + "HTTP 502 upstream"},
      {HttpsStandIn::answer(500, "Error", "oops"), "WriteServerError(500, null)",
       p + "HTTP 500 no_error_code"},
      {HttpsStandIn::answer(400, "Bad", "{}"), "WriteRefused(bad_request, null, null)",
       p + "HTTP 400 bad_request"},
      {HttpsStandIn::answer(
           400, "Bad",
           R"({"error":"consent_outdated","reason":"terms_changed","message":"m","available_at":"2026-01-01"})"),
       "WriteRefused(consent_outdated, null, terms_changed)",
       p + "HTTP 400 consent_outdated reason=terms_changed"},
      {HttpsStandIn::answer(401, "Unauthorized", R"({"error":"x"})"),
       "WriteRefused(invalid_credentials, null, null)", p + "HTTP 401 invalid_credentials"},
      {HttpsStandIn::answer(403, "Forbidden", ""), "WriteRefused(forbidden, null, null)",
       p + "HTTP 403 forbidden"},
      {HttpsStandIn::answer(403, "Forbidden", R"({"error":"account_not_eligible","reason":"trial"})"),
       "WriteRefused(account_not_eligible, null, null)", p + "HTTP 403 account_not_eligible"},
      {HttpsStandIn::answer(404, "Not Found", R"({"error":"x"})"), "WriteRefused(not_found, null, null)",
       p + "HTTP 404 not_found"},
      {HttpsStandIn::answer(411, "Length", ""), "WriteRefused(length_required, null, null)",
       p + "HTTP 411 length_required"},
      {HttpsStandIn::answer(413, "Too Large", ""), "WriteRefused(payload_too_large, null, null)",
       p + "HTTP 413 payload_too_large"},
      {HttpsStandIn::answer(415, "Media", ""), "WriteRefused(unsupported_media_type, null, null)",
       p + "HTTP 415 unsupported_media_type"},
      {HttpsStandIn::answer(429, "Too Many", R"({"limit":"month","retry_after":86400})"),
       "WriteRateLimited(86400s) month", p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(429, "Too Many", R"({"limit":"week"})", {{"Retry-After", "30"}}),
       "WriteRateLimited(30s)", p + "HTTP 429 rate_limited"},
      {HttpsStandIn::answer(402, "Payment", R"({"error":"x"})"), "WriteRefused(x, null, null)",
       p + "HTTP 402 x"},
      {HttpsStandIn::answer(402, "Payment", ""), "WriteUnreachable(http: HTTP 402)", p + "HTTP 402 http"},
      // The upload never answers field by field.
      {HttpsStandIn::answer(422, "Unprocessable", R"({"errors":{"note":"too_long"}})"),
       "WriteUnreachable(http: HTTP 422)", p + "HTTP 422 http"},
      {HttpsStandIn::answer(204, "No Content", ""), "WriteUnreachable(http: HTTP 204)", p + "HTTP 204 http"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, so the log starts empty and needs no clearing.
    WriteService s;
    s.answer(c.answer);
    auto api = s.api();
    // The braces pass an empty progress function, so the upload must also work with nothing to
    // report to.
    auto r =
        s.run(api.diagnosticsUpload(kAna, uploadRequest(randomZip(1000)), std::nullopt, {}, std::nullopt));
    EXPECT_EQ(describeWrite(r), c.result) << c.answer.substr(0, 70);
    if (c.line.empty())
      EXPECT_TRUE(s.log.lines.empty()) << s.lastLine();
    else
      EXPECT_EQ(s.log.lines, std::vector<std::string>{c.line}) << c.answer.substr(0, 70);
  }
}

TEST(AccountWriteApi, ACancelBetweenChunksSendsNoFurtherChunk) {
  testing::HttpsStandInOptions options;
  options.bodyLimit = 4u << 20;
  WriteService s(options);
  auto api = s.api();
  // Copies of the token share its state: the upload is given `cancel`, and the callback fires it
  // through this variable.
  rt::CancelToken cancel;
  std::vector<std::uint64_t> sent;
  auto r = s.run(api.diagnosticsUpload(
      kAna, uploadRequest(randomZip(1u << 20)), cancel,
      [&](std::uint64_t n, std::uint64_t) {
        sent.push_back(n);
        // The third report stands for 3 * 65536 = 196608 bytes of a body slightly larger than
        // 1048576, so most of it is still unsent when the cancel fires.
        if (sent.size() == 3) cancel.cancel();
        // A failing progress display changes nothing.
        throw std::runtime_error("display gone");
      },
      std::nullopt));
  EXPECT_EQ(describeWrite(r), "WriteUnreachable(SupportUploadCancelled)");
  // cancelled() separates a stop that was asked for from other reasons for not reaching the
  // service.
  EXPECT_TRUE(std::get<WriteUnreachable>(r).cancelled());
  // Three reports although each one threw: the exceptions did not end the upload, the token did.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{65536, 131072, 196608}));
  EXPECT_EQ(s.log.lines, std::vector<std::string>{
                             "account write /api/app/diagnostics/upload failed: SupportUploadCancelled"});
  // The stand-in got exactly what was sent, then the connection closed.
  ASSERT_TRUE(testing::driveUntil(
      s.io, [&] { return s.service.closedConnections() == 1; }, 5s));
  EXPECT_EQ(s.service.bodyBytesRead(), 196608u);
  EXPECT_TRUE(s.service.requests().empty());

  // A signal that fired before the upload began sends nothing at all.
  auto again = s.run(api.diagnosticsUpload(kAna, uploadRequest(randomZip(1000)), cancel, {}, std::nullopt));
  EXPECT_EQ(describeWrite(again), "WriteUnreachable(SupportUploadCancelled)");
  EXPECT_EQ(s.service.bodyBytesRead(), 196608u);
}

TEST(AccountWriteApi, ACancelWhileTheReaderStallsClosesTheConnectionAtOnce) {
  testing::HttpsStandInOptions options;
  options.bodyLimit = 32u << 20;
  options.keepBodies = false;
  options.stallAfter = 256u << 10;
  options.receiveBuffer = 32768;
  // The token and the counters are declared before the fixture and so outlive it; the callbacks
  // inside it refer to them.
  rt::CancelToken cancel;
  std::uint64_t sentAtCancel = 0;
  std::uint64_t lastSent = 0;
  bool backwards = false;
  // The options, stall callback included, must be complete before the fixture can be built, yet
  // the callback needs the fixture. The pointer is set right after construction, before any
  // request is made.
  WriteService* service = nullptr;
  options.onStall = [&] {
    // Let the sender run into the full buffers first, then cancel from the loop.
    service->timer.emplace(service->io, 100ms);
    service->timer->async_wait([&](const boost::system::error_code&) {
      // Noted before the cancel fires, so that a chunk reported afterwards would make lastSent
      // differ from it.
      sentAtCancel = lastSent;
      cancel.cancel();
    });
  };
  WriteService s(options);
  service = &s;
  auto api = s.api();
  // Larger than the kernel buffers on both sides of a loopback link.
  const std::size_t zipSize = 16u << 20;
  auto r = s.run(api.diagnosticsUpload(
      kAna, uploadRequest(randomZip(zipSize)), cancel,
      [&](std::uint64_t n, std::uint64_t) {
        // Checks that the reported count never falls.
        if (n < lastSent) backwards = true;
        lastSent = n;
      },
      std::nullopt));
  EXPECT_EQ(describeWrite(r), "WriteUnreachable(SupportUploadCancelled)");
  EXPECT_FALSE(backwards);
  // The cancel landed mid-body, and nothing was sent after it.
  EXPECT_GT(sentAtCancel, 256u << 10);
  // Less than half of the 16 MiB was sent, so the body had not simply vanished into the buffers;
  // the sender really was stuck when the cancel came.
  EXPECT_LT(sentAtCancel, zipSize / 2);
  EXPECT_EQ(lastSent, sentAtCancel);
  // What the reader finds once it reads on: at most the chunk that was on
  // its way, then the end of the connection.
  s.service.resume();
  ASSERT_TRUE(testing::driveUntil(
      s.io, [&] { return s.service.closedConnections() == 1; }, 5s));
  EXPECT_LE(s.service.bodyBytesRead(), sentAtCancel + 65536);
  // The reader had taken this much before it paused, so a smaller count would mean that bytes
  // already read were lost.
  EXPECT_GE(s.service.bodyBytesRead(), 256u << 10);
  EXPECT_TRUE(s.service.requests().empty());
}

// Again a reader that stops, this time with nobody cancelling, so the upload's own limit has to
// end it.
TEST(AccountWriteApi, TheUploadIsBoundedByOneHundredTwentySeconds) {
  rt::ManualClock::Scope manual;
  testing::HttpsStandInOptions options;
  options.bodyLimit = 8u << 20;
  options.keepBodies = false;
  // Reading stops after 64 KiB of a 4 MiB package, so the body cannot be finished.
  options.stallAfter = 64u << 10;
  options.receiveBuffer = 32768;
  WriteService s(options);
  auto api = s.api();
  const auto started = rt::LoopClock::now();
  auto r =
      s.run(api.diagnosticsUpload(kAna, uploadRequest(randomZip(4u << 20)), std::nullopt, {}, std::nullopt));
  EXPECT_EQ(describeWrite(r), "WriteUnreachable(timeout: HTTP request timed out)");
  // Measured on the loop's clock: at least 120 seconds and less than 121, below the 150 that `run`
  // allows.
  EXPECT_GE(rt::LoopClock::now() - started, 120s);
  EXPECT_LT(rt::LoopClock::now() - started, 121s);
  // No status is named, since the answer never began.
  EXPECT_EQ(s.log.lines,
            std::vector<std::string>{"account write /api/app/diagnostics/upload failed: timeout"});
  // A paused reader does not notice that the connection has ended; it must read on before the
  // close can be counted.
  s.service.resume();
  ASSERT_TRUE(testing::driveUntil(s.io, [&] { return s.service.closedConnections() == 1; }, 5s,
                                  {std::chrono::milliseconds(300)}));
}

TEST(AccountWriteApi, WritesAndTheUploadGoThroughTheUsersProxy) {
  // The proxy is a separate program, so the test is skipped on machines without it instead of
  // failing.
  if (!testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  testing::HttpsStandInOptions options;
  options.bodyLimit = 4u << 20;
  WriteService s(options);
  testing::Tinyproxy proxy({"alice", "s3cret", {}});
  auto api = s.api();
  // The same name and password that the proxy was started with; the refused call further down
  // changes the password.
  const ProxyConfig through("127.0.0.1", proxy.port(), "alice", "s3cret");
  EXPECT_EQ(describeWrite(s.run(api.recover("ana", through))), "WriteOk");
  s.answer(HttpsStandIn::answer(200, "OK", R"({"type":"ok","id":"QB-PROXY1"})"));
  auto zip = randomZip(300000);
  std::uint64_t last = 0;
  auto r = s.run(api.diagnosticsUpload(
      kAna, uploadRequest(zip), std::nullopt, [&](std::uint64_t n, std::uint64_t) { last = n; }, through));
  EXPECT_EQ(describeWrite(r), "WriteOk");
  ASSERT_EQ(s.service.requests().size(), 2u);
  // The last progress report equals the size the service received, so the count covers the body
  // and nothing the tunnel adds.
  EXPECT_EQ(s.service.requests()[1].body.size(), last);
  EXPECT_TRUE(s.log.lines.empty()) << s.lastLine();

  // A proxy that refuses the tunnel: unreachable, and no answer status to log.
  auto refused = s.run(api.recover("ana", ProxyConfig("127.0.0.1", proxy.port(), "alice", "wrong")));
  EXPECT_EQ(describeWrite(refused), "WriteUnreachable(http: Proxy answered 401)");
  EXPECT_EQ(s.lastLine(), "account write /api/app/recover failed: http");
  // Still the two earlier requests: the refused call never got through to the service.
  EXPECT_EQ(s.service.requests().size(), 2u);
}

TEST(AccountWriteApi, TextFormsOfTheOutcomes) {
  EXPECT_EQ((WriteInvalid{{{"mail", "mail_taken"}, {"username", "taken"}}}.toString()),
            "WriteInvalid({mail: mail_taken, username: taken})");
  // The limit "day" is not part of the text, and for the same reason describeWrite adds it by
  // hand.
  EXPECT_EQ((WriteRateLimited{std::chrono::seconds(3600), "day"}.toString()), "WriteRateLimited(3600s)");
  EXPECT_EQ(WriteRateLimited{}.toString(), "WriteRateLimited(null)");
  EXPECT_EQ((WriteServerError{503, std::nullopt}.toString()), "WriteServerError(503, null)");
  // The detail "bad cert" is left out as well; the text names the kind of failure alone.
  EXPECT_EQ((WriteUnreachable{AccountFailure{FailureKind::tls, "bad cert"}}.toString()),
            "WriteUnreachable(tls)");
  EXPECT_EQ(WriteUnreachable{SupportUploadCancelled{}}.toString(),
            "WriteUnreachable(SupportUploadCancelled)");
  // Neither the name nor the password shows when credentials are printed.
  EXPECT_EQ(kAna.toString(), "Credentials(<set>)");
  EXPECT_EQ(HttpAccountWriteApi::withSlash("https://h/api/app"), "https://h/api/app/");
  // A base that already ends in a slash is left alone, so applying this twice does no harm.
  EXPECT_EQ(HttpAccountWriteApi::withSlash("https://h/api/app/"), "https://h/api/app/");
}

}  // namespace
}  // namespace qb
