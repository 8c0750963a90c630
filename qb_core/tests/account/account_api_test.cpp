#include "qb_core/account/account_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <string>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/support/support_redactor.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"
#include "qb_core/testing/tinyproxy.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::HttpsStandIn;

// The rev value is what describe() prints, which gives ServersOk(r1) in the server list test.
const char* kDirectory =
    R"({"type":"success","rev":"r1","servers":[{"id":"s1","label":"One","tlsName":"s1.vpn.test","ports":[443],)"
    R"("endpoints":[{"dial":"s1.vpn.test","tlsName":"s1.vpn.test","kind":"directName"}]}]})";

// One line per outcome, so that a table can say what it expects.
std::string describe(const LoginResult& r) {
  if (auto* ok = std::get_if<LoginOk>(&r))
    return "LoginOk(" + std::string(accountStatusName(ok->account.status)) + ")";
  if (auto* bad = std::get_if<InvalidCredentials>(&r)) return bad->toString();
  if (auto* down = std::get_if<AccountUnreachable>(&r))
    return "AccountUnreachable(" + down->cause.toString() + ")";
  // std::get throws when the result holds something else, so an alternative not handled above
  // fails the test instead of being misreported.
  return std::get<ProxyError>(r).toString();
}

std::string describe(const ServersResult& r) {
  if (auto* ok = std::get_if<ServersOk>(&r)) return "ServersOk(" + ok->directory.rev() + ")";
  return std::get<ServersFailed>(r).toString();
}

// One CA for the whole suite: making one costs a few runs of openssl.
const testing::TestCa& sharedCa() {
  // Made on first use and kept until the process exits, so each Service can hold a plain reference
  // to it and the certificate files stay in place.
  static const testing::TestCa ca;
  return ca;
}

struct Service {
  asio::io_context io;
  const testing::TestCa& ca = sharedCa();
  std::function<std::optional<std::string>(const CapturedRequest&)> respond = [](const CapturedRequest&) {
    return HttpsStandIn::answer(200, "OK", R"({"type":"success","status":"Active"})");
  };
  HttpsStandIn service{io, ca, [this](const CapturedRequest& r) { return respond(r); }};

  HttpClientFactory trusting() {
    // The PEM text is captured by value, so the factory does not depend on the Service staying
    // alive.
    return [pem = ca.caPem()](asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
  }
  AccountApi api(DeviceInfo device = {}) {
    return AccountApi(std::move(device), {service.origin(), trusting()});
  }

  LoginResult login(AccountApi& a, std::optional<ProxyConfig> proxy = std::nullopt,
                    std::optional<rt::LoopClock::duration> timeout = std::nullopt) {
    return testing::runFor(io, a.login("ana", "secret", proxy, timeout), 30s,
                           {std::chrono::milliseconds(300)});
  }
  // The local AccountApi outlives the sign-in, because the call below runs the coroutine before it
  // returns.
  LoginResult login(std::optional<ProxyConfig> proxy = std::nullopt) {
    auto a = api();
    return login(a, std::move(proxy));
  }
};

TEST(AccountApi, SignInPostsTheFormInOrderAndReadsTheAccount) {
  Service s;
  DeviceInfo device;
  device.deviceId = std::string(40, 'a');
  device.model = "Think Pad";
  auto api = s.api(device);
  EXPECT_EQ(api.loginEndpoint(), s.service.origin() + "/api_login.php");
  EXPECT_EQ(api.serversEndpoint(), s.service.origin() + "/api/servers");

  // The inputs hold characters the form coding must treat differently: a space becomes +, @
  // becomes %40, & becomes %26 and = becomes %3D. The two bytes C8 99 are coded one by one, and a
  // real + becomes %2B so that it cannot be read back as a space.
  auto result = testing::runFor(s.io, api.login("ana maria@x.ro", "p&ss=\xC8\x99+%"), 30s);
  EXPECT_EQ(describe(result), "LoginOk(active)");
  // An ASSERT, because the next line indexes the first request and would read past the end if
  // there were none.
  ASSERT_EQ(s.service.requests().size(), 1u);
  const auto& req = s.service.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api_login.php");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // os_version is empty and left out.
  EXPECT_EQ(req.body,
            "user=ana+maria%40x.ro&parola=p%26ss%3D%C8%99%2B%25&version=6.2.2&build=102&os=linux&dist=website"
            "&device_id=" +
                std::string(40, 'a') + "&form=desktop&model=Think+Pad&install=website");
  // The client closed its connection after the answer.
  testing::driveUntil(
      s.io, [&] { return s.service.closedConnections() == 1; }, 5s);
  EXPECT_EQ(s.service.closedConnections(), 1);
}

// Names and values as URL query components: "~" stays, "*" does not, so a
// password is sent in the very form the redactors mask.
TEST(AccountApi, APasswordIsSentInTheFormTheRedactorsMask) {
  // An empty value keeps its name and equals sign here, so empty device fields are dropped before
  // the coding, not by it.
  EXPECT_EQ(formUrlEncode({{"a b", "~*-._!'()"}, {"e", ""}}), "a+b=~%2A-._%21%27%28%29&e=");

  Service s;
  const std::string password = "ti~l*de 1";
  auto result = testing::runFor(s.io, s.api(DeviceInfo{}).login("ana", password), 30s);
  EXPECT_EQ(describe(result), "LoginOk(active)");
  ASSERT_EQ(s.service.requests().size(), 1u);
  const std::string body = s.service.requests()[0].body;
  // The & on both sides pins the whole value: ti~l*de 1 must arrive as ti~l%2Ade+1 with nothing
  // before or after it.
  EXPECT_NE(body.find("&parola=ti~l%2Ade+1&"), std::string::npos) << body;

  // Both redactors are given the plain password and must find its coded form in the body. Looking
  // for the mask between two & signs also checks that the neighbouring fields are not swallowed.
  Redactor helperSide;
  helperSide.add(password);
  EXPECT_NE(helperSide.redact(body).find("&parola=********&"), std::string::npos) << helperSide.redact(body);
  SupportRedactor support(SupportRedactorInputs{.secrets = {password}});
  // Comparing the whole set means the unmasked body must be stopped for the password and for no
  // other kind of hit.
  EXPECT_EQ(support.gateHits(body, false), std::set<std::string>{"secret"});
  EXPECT_NE(support.scrub(body).find("&parola=********&"), std::string::npos) << support.scrub(body);
}

TEST(AccountApi, EveryAnswerShapeOfTheSignIn) {
  // The two 403 rows with an empty JSON object differ only in the Proxy-Authenticate header, which
  // alone turns an unreachable service into a proxy error; a 407 needs no such header. The row
  // announcing 5,000,000 bytes sends just one, so it is refused on the announced length, above the
  // limit of 4,194,304. The header of 20,000 letters breaks the separate limit of 16,384 bytes for
  // the head.
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {HttpsStandIn::answer(200, "OK", R"({"type":"error"})"), "InvalidCredentials()"},
      {HttpsStandIn::answer(200, "OK", R"({"type":"error","message":"Wrong password"})"),
       "InvalidCredentials(Wrong password)"},
      {HttpsStandIn::answer(200, "OK", R"([{"type":"success"}])"),
       "AccountUnreachable(format: Unexpected JSON)"},
      {HttpsStandIn::answer(200, "OK", R"({"type":"ok"})"),
       "AccountUnreachable(format: Unknown response type)"},
      {HttpsStandIn::answer(503, "Service Unavailable", "busy"), "AccountUnreachable(http: HTTP 503)"},
      {HttpsStandIn::answer(403, "Forbidden", "{}"), "AccountUnreachable(http: HTTP 403)"},
      {HttpsStandIn::answer(403, "Forbidden", "{}", {{"Proxy-Authenticate", "Basic"}}),
       "ProxyError(403, Forbidden)"},
      {HttpsStandIn::answer(407, "Proxy Authentication Required", ""),
       "ProxyError(407, Proxy Authentication Required)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n{",
       "AccountUnreachable(http: Answer body exceeds 4194304 bytes)"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
       "AccountUnreachable(http: Answer head exceeds 16384 bytes)"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "AccountUnreachable(http: Invalid HTTP answer: bad version)"},
  };
  for (const auto& c : cases) {
    // A new Service for each row keeps connections and captured requests of one answer out of the
    // next.
    Service s;
    s.respond = [&](const CapturedRequest&) { return c.answer; };
    EXPECT_EQ(describe(s.login()), c.expected) << c.answer.substr(0, 60);
  }
  // Not JSON: the parser's syntax error, which names only its kind in the text form.
  Service s;
  s.respond = [](const CapturedRequest&) { return HttpsStandIn::answer(200, "OK", "<html>"); };
  auto notJson = s.login();
  ASSERT_TRUE(std::holds_alternative<AccountUnreachable>(notJson));
  // The kind is read from the cause itself, and no row pins the parser's own wording, which the
  // text form leaves out.
  EXPECT_EQ(std::get<AccountUnreachable>(notJson).cause.kind, FailureKind::syntax);
  EXPECT_EQ(std::get<AccountUnreachable>(notJson).toString(), "AccountUnreachable(syntax)");
}

TEST(AccountApi, TheTimeLimitHoldsAfterTheConnectionWasMade) {
  // Declared first, so the manual clock is in force before the Service is built and is removed
  // only after it is gone.
  rt::ManualClock::Scope manual;
  Service s;
  s.respond = [](const CapturedRequest&) { return std::nullopt; };  // reads the request, never answers
  auto api = s.api();
  const auto started = rt::LoopClock::now();
  auto result = s.login(api);
  EXPECT_EQ(describe(result), "AccountUnreachable(timeout: HTTP request timed out)");
  // No timeout was passed, so the limit is AccountApi's own. Only the lower bound is checked: the
  // failure must not come before 10 seconds have passed on LoopClock.
  EXPECT_GE(rt::LoopClock::now() - started, 10s);
  // The captured request proves that the connection was up and the form was read, so the limit
  // also covers the wait for an answer, not just connecting.
  EXPECT_EQ(s.service.requests().size(), 1u);
  testing::driveUntil(
      s.io, [&] { return s.service.closedConnections() == 1; }, 5s);
  // Giving up must also close the socket, or a silent server would keep the connection open.
  EXPECT_EQ(s.service.closedConnections(), 1);
}

TEST(AccountApi, TheServerMustProveItsName) {
  Service s;
  AccountApi untrusting(DeviceInfo{}, {s.service.origin(), defaultHttpClient});
  auto result = s.login(untrusting);
  ASSERT_TRUE(std::holds_alternative<AccountUnreachable>(result)) << describe(result);
  EXPECT_EQ(std::get<AccountUnreachable>(result).cause.kind, FailureKind::tls);
  EXPECT_TRUE(s.service.requests().empty());

  // The certificate names 127.0.0.1 and localhost, not any other name.
  AccountApi otherName(DeviceInfo{}, {"https://127.0.0.2:" + std::to_string(s.service.port()), s.trusting()});
  // rfind with position 0 is a "starts with" test; it leaves the cause open and only demands that
  // the sign-in does not succeed.
  EXPECT_EQ(describe(s.login(otherName)).rfind("AccountUnreachable(", 0), 0u);
}

// The rows fix the rules: the message must contain the word proxy in either case, and the first
// suitable three-digit number wins, so "502 then 407" gives 502. 599 is accepted while 600 and 99
// are not, and 4071 is not cut down to 407. A colon may stand between the word and the number, but
// an underscore may not.
TEST(AccountApi, ProxyStatusFromAMessage) {
  struct Case {
    const char* message;
    std::optional<int> status;
  } cases[] = {
      {"Proxy answered 407", 407},  {"proxy failed: 502 then 407", 502},
      {"PROXY said 599", 599},      {"proxy said 600 and 99", std::nullopt},
      {"proxy 4071", std::nullopt}, {"proxy_407", std::nullopt},
      {"proxy:407", 407},           {"answered 407", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountApi::proxyStatus(c.message), c.status) << c.message;
}

TEST(AccountApi, SignInThroughTinyproxyWithBasicAuthentication) {
  if (!testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  Service s;
  testing::Tinyproxy proxy({"alice", "s3cret", {}});
  EXPECT_EQ(describe(s.login(ProxyConfig("127.0.0.1", proxy.port(), "alice", "s3cret"))), "LoginOk(active)");
  EXPECT_EQ(s.service.requests().size(), 1u);
  // The refused tunnel is the client's protocol error naming the proxy's status.
  // tinyproxy refuses wrong credentials with 401.
  EXPECT_EQ(describe(s.login(ProxyConfig("127.0.0.1", proxy.port(), "alice", "wrong"))),
            "ProxyError(401, Proxy answered 401)");
  EXPECT_EQ(describe(s.login(ProxyConfig("127.0.0.1", proxy.port()))), "ProxyError(407, Proxy answered 407)");
  // The count is still 1: neither refused sign-in reached the service, so login() does not go
  // around the proxy by itself. That is left to loginWithProxyFallback().
  EXPECT_EQ(s.service.requests().size(), 1u);
}

TEST(AccountApi, ProxyFailuresWithoutAStatus) {
  Service s;
  int closedPort;
  {
    // The listener exists only to learn a port; once the block ends it is closed, and connecting
    // there is refused.
    testing::LoopbackServer probe(s.io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; });
    closedPort = probe.port();
  }
  // The status prints as null because the message "Connection refused" carries no number from a
  // proxy.
  EXPECT_EQ(describe(s.login(ProxyConfig("127.0.0.1", closedPort))), "ProxyError(null, Connection refused)");
  // Without a proxy the same socket error is an unreachable service.
  AccountApi gone(DeviceInfo{}, {"https://127.0.0.1:" + std::to_string(closedPort), s.trusting()});
  EXPECT_EQ(describe(s.login(gone)), "AccountUnreachable(socket: Connection refused)");
}

TEST(AccountApi, CredentialsSentToTheProxy) {
  // A fake proxy that records the CONNECT head and refuses.
  struct Case {
    // Port 1 is only a filler: each row's host, user name and password are copied below into a
    // configuration with the fake proxy's real port. A user name alone still produces the header,
    // and no user name produces none.
    ProxyConfig proxy;
    std::optional<std::string> authorization;
  } cases[] = {
      {ProxyConfig("127.0.0.1", 1, "bob", "pw"), "Basic Ym9iOnB3"},
      {ProxyConfig("127.0.0.1", 1, "bob"), "Basic Ym9iOg=="},
      {ProxyConfig("127.0.0.1", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    Service s;
    // Declared before the fake proxy, whose handler writes into it by reference.
    std::string head;
    testing::LoopbackServer fake(s.io, [&head](asio::ip::tcp::socket sock) -> asio::awaitable<void> {
      char b[1024];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it; answering earlier could leave the header under test unread.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await sock.async_read_some(asio::buffer(b), asio::use_awaitable);
        head.append(b, n);
      }
      co_await asio::async_write(sock, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")),
                                 asio::use_awaitable);
    });
    ProxyConfig proxy(c.proxy.host(), fake.port(), c.proxy.username(), c.proxy.password());
    // A 403 in reply to CONNECT is a proxy error even without a Proxy-Authenticate header, unlike
    // the same status from the service itself.
    EXPECT_EQ(describe(s.login(proxy)), "ProxyError(403, Proxy answered 403)");
    auto at = head.find("Proxy-Authorization: ");
    if (c.authorization) {
      ASSERT_NE(at, std::string::npos) << head;
      // 21 is the length of "Proxy-Authorization: ", so the text compared runs from just after it
      // to the end of that line.
      EXPECT_EQ(head.substr(at + 21, head.find("\r\n", at) - at - 21), *c.authorization);
    } else {
      EXPECT_EQ(at, std::string::npos) << head;
    }
  }
}

TEST(AccountApi, ServerListAnswers) {
  // A success without a server list and a bare JSON array both count as an invalid directory,
  // while an error answer is reported as refused credentials, as it is for the sign-in. For status
  // 500 the body does not matter.
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {HttpsStandIn::answer(200, "OK", kDirectory), "ServersOk(r1)"},
      {HttpsStandIn::answer(200, "OK", R"({"type":"error","message":"x"})"),
       "ServersFailed(InvalidCredentials(x))"},
      {HttpsStandIn::answer(200, "OK", R"({"type":"error"})"), "ServersFailed(InvalidCredentials())"},
      {HttpsStandIn::answer(200, "OK", R"({"type":"success"})"),
       "ServersFailed(format: Invalid server directory)"},
      {HttpsStandIn::answer(200, "OK", "[]"), "ServersFailed(format: Invalid server directory)"},
      {HttpsStandIn::answer(500, "Oops", "{}"), "ServersFailed(http: HTTP 500)"},
  };
  for (const auto& c : cases) {
    Service s;
    s.respond = [&](const CapturedRequest&) { return c.answer; };
    auto api = s.api();
    auto result = testing::runFor(s.io, api.fetchServers("ana", "secret"), 30s);
    EXPECT_EQ(describe(result), c.expected);
    ASSERT_EQ(s.service.requests().size(), 1u);
    EXPECT_EQ(s.service.requests()[0].target, "/api/servers");
    // No device fields on the server list.
    EXPECT_EQ(s.service.requests()[0].body,
              "user=ana&parola=secret&version=6.2.2&build=102&os=linux&dist=website");
  }
}

// A sign-in whose answers the test scripts, one per call.
class ScriptedApi : public AccountApi {
 public:
  // The base class gets a filler origin and an empty client factory, which the overridden login()
  // never touches.
  explicit ScriptedApi(std::deque<LoginResult> answers)
      : AccountApi(DeviceInfo{}, {"https://a.test", {}}), _answers(std::move(answers)) {}
  asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig> proxy,
                                     std::optional<rt::LoopClock::duration>) override {
    proxies.push_back(proxy.has_value());
    // Taking from an empty queue is undefined behaviour, so a row must script at least as many
    // answers as the sign-ins it causes.
    auto r = _answers.front();
    _answers.pop_front();
    co_return r;
  }
  std::vector<bool> proxies;  // whether each call went through the proxy

 private:
  std::deque<LoginResult> _answers;
};

TEST(AccountApi, SignInWithProxyFallback) {
  // A default LoginOk has no known account status, hence "LoginOk(unknown)" in the rows below.
  const LoginResult ok = LoginOk{};
  const LoginResult refused = InvalidCredentials{"no"};
  const LoginResult down = AccountUnreachable{{FailureKind::socket, "Network is unreachable"}};
  const LoginResult proxyFailed = ProxyError{407, "Proxy answered 407"};
  // bypassed is true only when the direct attempt got a definite answer, accepted or refused. If
  // the direct attempt finds the service down too, the proxy's failure is reported: with answers
  // 407 and then "Network is unreachable", the result is the 407 and bypassed stays false.
  // failedCheck is filled only when the check itself failed, not when a sign-in through the proxy
  // failed after a good check.
  struct Case {
    const char* name;
    bool configured;
    ProxyCheck check;
    bool fallback;
    std::deque<LoginResult> answers;
    std::string result;
    bool bypassed;
    std::optional<ProxyCheck> failedCheck;
    std::vector<bool> viaProxy;
  } cases[] = {
      {"no proxy", false, ProxyCheck::ok, true, {ok}, "LoginOk(unknown)", false, std::nullopt, {false}},
      {"check passes", true, ProxyCheck::ok, true, {ok}, "LoginOk(unknown)", false, std::nullopt, {true}},
      {"check fails, direct works",
       true,
       ProxyCheck::unreachable,
       true,
       {ok},
       "LoginOk(unknown)",
       true,
       ProxyCheck::unreachable,
       {false}},
      {"check fails, direct refused",
       true,
       ProxyCheck::authRequired,
       true,
       {refused},
       "InvalidCredentials(no)",
       true,
       ProxyCheck::authRequired,
       {false}},
      {"check fails, direct down",
       true,
       ProxyCheck::noInternet,
       true,
       {down},
       "ProxyError(null, Proxy check failed: noInternet)",
       false,
       ProxyCheck::noInternet,
       {false}},
      {"check fails, no fallback",
       true,
       ProxyCheck::unreachable,
       false,
       {},
       "ProxyError(null, Proxy check failed: unreachable)",
       false,
       ProxyCheck::unreachable,
       {}},
      {"proxy sign-in fails, direct refused",
       true,
       ProxyCheck::ok,
       true,
       {proxyFailed, refused},
       "InvalidCredentials(no)",
       true,
       std::nullopt,
       {true, false}},
      {"proxy sign-in fails, direct down",
       true,
       ProxyCheck::ok,
       true,
       {proxyFailed, down},
       "ProxyError(407, Proxy answered 407)",
       false,
       std::nullopt,
       {true, false}},
      {"proxy sign-in fails, no fallback",
       true,
       ProxyCheck::ok,
       false,
       {proxyFailed},
       "ProxyError(407, Proxy answered 407)",
       false,
       std::nullopt,
       {true}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedApi api(c.answers);
    int checks = 0;
    // Stands in for the real check: it returns the row's outcome and counts its calls.
    ProxyChecker checker = [&](ProxyConfig) -> asio::awaitable<ProxyCheck> {
      ++checks;
      co_return c.check;
    };
    std::optional<ProxyConfig> proxy;
    if (c.configured) proxy = ProxyConfig("proxy.lan", 3128);
    auto out = testing::runFor(io, loginWithProxyFallback(api, "ana", "pw", checker, c.fallback, proxy), 5s);
    EXPECT_EQ(describe(out.result), c.result) << c.name;
    EXPECT_EQ(out.proxyBypassed, c.bypassed) << c.name;
    EXPECT_EQ(out.proxyCheck, c.failedCheck) << c.name;
    // Compares the number, order and route of the sign-ins at once: {true, false} means first
    // through the proxy, then directly.
    EXPECT_EQ(api.proxies, c.viaProxy) << c.name;
    // A configured proxy is checked exactly once, even when the sign-in through it fails later;
    // without a proxy the checker must not run.
    EXPECT_EQ(checks, c.configured ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace qb
