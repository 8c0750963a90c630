/*
 * Checks how a public IP address is read from a trace body and how the lookup fetches that body
 * over HTTPS. TraceService runs a local HTTPS service and the lookup on one io_context, and points
 * the trace setting at that service. A test sets `respond` first, then calls lookUp(), then
 * inspects the requests the service recorded. The failures tried here, from a bad body to a
 * refused certificate, end in std::nullopt. Where a request must not be sent, the test also checks
 * that none arrived.
 */
#include "qb_core/stats/public_ip.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::HttpsStandIn;

TEST(PublicIpFromTrace, Lines) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"fl=12f\nh=example\nip=203.0.113.77\nts=1.5\n", "203.0.113.77"},
      {"ip= 2001:db8::1 \r\nloc=RO\r\n", "2001:db8::1"},
      {"fl=1\nip=203.0.113.7\nip=198.51.100.1\n", "203.0.113.7"},  // the first line counts
      {"fl=1\nts=2\n", std::nullopt},
      {"ip=not-an-address\nip=203.0.113.7\n", std::nullopt},
      {"ip=203.0.113.256\n", std::nullopt},
      {" ip=203.0.113.7\n", std::nullopt},  // the line must begin with it
      {"", std::nullopt},
      {"loc=\xE2\x82\xAC\nip=203.0.113.9", "203.0.113.9"},   // well-formed UTF-8 is fine
      {"loc=\xC3\nip=203.0.113.9\n", std::nullopt},          // cut-short sequence
      {"loc=\xC0\xAF\nip=203.0.113.9\n", std::nullopt},      // overlong form
      {"loc=\xED\xA0\x80\nip=203.0.113.9\n", std::nullopt},  // a surrogate
      {"loc=\xFF\nip=203.0.113.9\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(publicIpFromTrace(c.body), c.want) << c.body;
}

// One CA for all tests, made at first use. The service's certificate and the PEM the client trusts
// must come from the same CA, or the handshake fails.
const testing::TestCa& traceCa() {
  static const testing::TestCa ca;
  return ca;
}

struct TraceService {
  // Declared before `service`, which is built on it and must be destroyed first.
  asio::io_context io;
  // Read at request time, so a test may assign it after construction, but must do so before a
  // request comes in: calling an empty std::function throws.
  std::function<std::optional<std::string>(const CapturedRequest&)> respond;
  HttpsStandIn service;
  // Filled in the constructor's body, because the address needs the origin of a service that
  // already exists.
  std::optional<BuildSettingsOverride> settings;

  explicit TraceService(testing::HttpsStandInOptions options = {})
      : service(
            io, traceCa(), [this](const CapturedRequest& r) { return respond(r); }, std::move(options)) {
    BuildSettings s = buildSettings();
    s.traceUri = service.origin() + "/cdn-cgi/trace";
    settings.emplace(std::move(s));
  }
  // Through a client that trusts the test's CA, or, with `trustCa` false,
  // only the system's roots.
  std::optional<std::string> lookUp(bool trustCa = true) {
    HttpClientFactory trusting = [pem = traceCa().caPem()](asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
    // Service and client share `io`, so this single run drives both ends of the connection.
    return testing::runFor(io, lookupPublicIp(std::nullopt, trustCa ? trusting : defaultHttpClient), 10s,
                           {std::chrono::milliseconds(300)});
  }
};

TEST(LookupPublicIp, AnswersTheTraceLine) {
  TraceService t;
  t.respond = [](const CapturedRequest&) {
    return HttpsStandIn::answer(200, "OK", "fl=1\nip=198.51.100.23\n");
  };
  EXPECT_EQ(t.lookUp(), "198.51.100.23");
  ASSERT_EQ(t.service.requests().size(), 1u);
  EXPECT_EQ(t.service.requests()[0].method, "GET");
  EXPECT_EQ(t.service.requests()[0].target, "/cdn-cgi/trace");
}

TEST(LookupPublicIp, NotFoundAndBadBodiesGiveNone) {
  // The 404 carries a good "ip=" line, so only the status can rule it out. In the second body 0xC3
  // opens a two-byte sequence, but 0x28 is no continuation byte.
  for (std::string answer : {HttpsStandIn::answer(404, "Not Found", "ip=198.51.100.23\n"),
                             HttpsStandIn::answer(200, "OK", "ip=\xC3\x28\n"),
                             HttpsStandIn::answer(200, "OK", "nothing here\n")}) {
    TraceService t;
    t.respond = [answer](const CapturedRequest&) { return answer; };
    EXPECT_EQ(t.lookUp(), std::nullopt) << answer;
  }
}

TEST(LookupPublicIp, SilentServiceGivesNoneWithinTheLimit) {
  TraceService t;
  t.respond = [](const CapturedRequest&) { return std::nullopt; };  // holds the connection
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.lookUp(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the lookup really waited for an answer. The upper one is far below
  // the 10 s given to runFor, so it is the lookup's own limit that ends the wait.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
}

TEST(LookupPublicIp, UnreachableServiceGivesNone) {
  TraceService t;
  BuildSettings s = buildSettings();
  s.traceUri = "https://127.0.0.1:1/cdn-cgi/trace";
  // Set after the fixture's own override and destroyed before it, so the two nest.
  BuildSettingsOverride closed(std::move(s));
  t.respond = [](const CapturedRequest&) { return std::nullopt; };
  EXPECT_EQ(t.lookUp(), std::nullopt);
}

TEST(LookupPublicIp, OnlyASecureTraceAddressIsAsked) {
  struct Case {
    std::string uri;
    bool secure;
  } cases[] = {
      {"https://1.1.1.1/cdn-cgi/trace", true},
      {"HTTPS://trace.example/cdn-cgi/trace", true},
      {"https://[2001:db8::1]:8443/trace", true},
      {"http://1.1.1.1/cdn-cgi/trace", false},
      {"ftp://1.1.1.1/trace", false},
      {"https:///trace", false},
      {"https://user:pw@trace.example/", false},
      {"trace.example/cdn-cgi/trace", false},
      {"", false},
  };
  // The scheme is compared without regard to case, and the host must not be empty. User info
  // before the host is refused, as is an address without a scheme.
  for (const auto& c : cases) EXPECT_EQ(isSecureTraceUri(c.uri), c.secure) << c.uri;
}

TEST(LookupPublicIp, APlainHttpSettingIsRefusedWithoutARequest) {
  asio::io_context io;
  // A plain service that would answer: it must never be reached.
  testing::LoopbackServer plain(io, [](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    std::string answer = HttpsStandIn::answer(200, "OK", "ip=198.51.100.23\n");
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  });
  BuildSettings s = buildSettings();
  s.traceUri = "http://127.0.0.1:" + std::to_string(plain.port()) + "/cdn-cgi/trace";
  BuildSettingsOverride plainTrace(std::move(s));
  EXPECT_EQ(testing::runFor(io, lookupPublicIp(std::nullopt), 10s), std::nullopt);
  // A context that has run out of work returns from run_for at once unless it is restarted. The
  // extra 100 ms let a late connection be accepted and counted before the check for zero.
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(plain.accepted(), 0);
}

TEST(LookupPublicIp, ACertificateThatDoesNotVerifyIsRefused) {
  const auto answer = [](const CapturedRequest&) {
    return HttpsStandIn::answer(200, "OK", "ip=198.51.100.23\n");
  };
  {
    // Signed by a CA the client does not trust.
    TraceService t;
    t.respond = answer;
    EXPECT_EQ(t.lookUp(false), std::nullopt);
    // Verification fails during the handshake, before the client sends its request, so the service
    // records none.
    EXPECT_TRUE(t.service.requests().empty());
  }
  {
    // Trusted, but made for 127.0.0.1 and "localhost", not for 127.0.0.2.
    testing::HttpsStandInOptions elsewhere;
    // The client trusts the CA here, which leaves the mismatch between address and certificate as
    // the only reason to refuse.
    elsewhere.address = "127.0.0.2";
    TraceService t(std::move(elsewhere));
    t.respond = answer;
    EXPECT_EQ(t.lookUp(), std::nullopt);
    EXPECT_TRUE(t.service.requests().empty());
  }
}

}  // namespace
}  // namespace qb
