/*
 * Runs baselineProbe against servers on the loopback interface and checks how it sorts a network
 * into reachable, captivePortal or failed. The probe sends one HEAD over https, where an answer
 * means reachable unless it redirects to another host. When https gives no answer it tries plain
 * http, where only such a redirect counts. A rig supplies the event loop and the trusted test
 * root, and each server runs on the same loop as the probe it answers.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpsStandIn;

const testing::TestCa& baselineCa() {
  static const testing::TestCa ca;
  return ca;
}

// Declare the rig before any server built on its io: locals are destroyed in reverse order, so the
// server then goes before the loop it uses.
struct BaselineRig {
  asio::io_context io;
  const testing::TestCa& ca = baselineCa();
  BaselineProbeOptions trusting() const {
    BaselineProbeOptions o;
    o.extraRootsPem = {ca.caPem()};
    return o;
  }
  Baseline probe(const std::string& url, rt::LoopClock::duration deadline = 30s) {
    return testing::runFor(io, baselineProbe(url, trusting()), deadline);
  }
};

// A plain http server that reads one request head and answers `bytes`; it
// hangs up at once on a TLS hello, as an http-only site does.
testing::LoopbackServer::Handler baselinePlainAnswer(std::string bytes, int* heads) {
  // The captures live in the lambda object and not in the coroutine frame, so the stored handler
  // must outlive the connections it started. The counter behind heads must outlive them too; it
  // may be null.
  return [bytes, heads](asio::ip::tcp::socket sock) -> asio::awaitable<void> {
    char first = 0;
    // Peeking leaves the byte in the socket, so the read below still sees the request head from
    // its first letter.
    auto [fec, got] = co_await sock.async_receive(asio::buffer(&first, 1), asio::socket_base::message_peek,
                                                  asio::as_tuple(asio::use_awaitable));
    // 0x16 is the record type of a TLS handshake, while a HEAD request starts with 'H' (0x48).
    // Returning here destroys the socket and so closes the connection, before the head is counted.
    if (fec || got != 1 || first == 0x16) co_return;
    asio::streambuf head;
    auto [ec, n] =
        co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    if (heads) ++*heads;
    co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  };
}

TEST(BaselineProbe, AnyHttpsStatusIsReachableAndOnlyACrossHostRedirectIsAPortal) {
  struct Case {
    int status;
    std::optional<std::string> location;  // "{origin}" stands for the stand-in's own origin
    Baseline expected;
  };
  // The rows fix the edges of the redirect rule: 399 still counts and 400 does not, relative
  // targets stay on the same host, and a scheme-relative target, user info or a port does not hide
  // a foreign host.
  const Case cases[] = {
      {200, std::nullopt, Baseline::reachable},
      {204, std::nullopt, Baseline::reachable},
      {404, std::nullopt, Baseline::reachable},
      {500, std::nullopt, Baseline::reachable},
      {302, "http://portal.example/login?from=x", Baseline::captivePortal},
      {307, "//Portal.Example/", Baseline::captivePortal},
      {301, "https://user@portal.example:8443/", Baseline::captivePortal},
      {302, "/elsewhere", Baseline::reachable},
      {302, "login.html", Baseline::reachable},
      {302, "{origin}/other", Baseline::reachable},
      {302, "https://127.0.0.1/", Baseline::reachable},  // same host, another port
      {302, "", Baseline::reachable},
      {302, std::nullopt, Baseline::reachable},
      {399, "http://portal.example/", Baseline::captivePortal},
      {400, "http://portal.example/", Baseline::reachable},
  };
  for (const auto& c : cases) {
    BaselineRig rig;
    // The handler holds this by reference, since the origin is known only once the server exists;
    // it must be filled in before the probe runs.
    std::string origin;
    HttpsStandIn site(rig.io, rig.ca, [&](const testing::CapturedRequest&) {
      std::vector<std::pair<std::string, std::string>> extra;
      if (c.location) {
        std::string loc = *c.location;
        // "{origin}" is 8 characters long, so substr(8) keeps the path: "{origin}/other" becomes
        // the origin followed by "/other".
        if (loc.starts_with("{origin}")) loc = origin + loc.substr(8);
        extra.emplace_back("Location", loc);
      }
      // A HEAD answer names the length of a body it does not carry; the
      // probe must not wait for it.
      auto bytes = HttpsStandIn::answer(c.status, "Whatever", "", extra);
      // The searched text is 19 characters with its CR and LF, which is the length replaced below.
      // If the answer ever lost this header, replace would throw on npos.
      const auto at = bytes.find("Content-Length: 0\r\n");
      return bytes.replace(at, 19, "Content-Length: 100\r\n");
    });
    origin = site.origin();
    const auto got = rig.probe(site.origin() + "/api_login.php");
    EXPECT_EQ(toString(got), toString(c.expected)) << c.status << " " << c.location.value_or("-");
    // One HEAD, the redirect not followed.
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].method, "HEAD");
    EXPECT_EQ(site.requests()[0].target, "/api_login.php");
  }
}

TEST(BaselineProbe, PlainHttpCountsOnlyAsACaptivePortal) {
  struct Case {
    std::string answer;
    Baseline expected;
  };
  const Case cases[] = {
      {HttpsStandIn::answer(200, "OK", ""), Baseline::failed},
      {HttpsStandIn::answer(500, "Oops", ""), Baseline::failed},
      {HttpsStandIn::answer(302, "Found", "", {{"Location", "/same-host"}}), Baseline::failed},
      {HttpsStandIn::answer(302, "Found", "", {{"Location", "http://portal.example/"}}),
       Baseline::captivePortal},
      {"not http at all\r\n\r\n", Baseline::failed},
  };
  for (const auto& c : cases) {
    BaselineRig rig;
    int heads = 0;
    // The https probe meets a plain server (no TLS), then http gets this.
    testing::LoopbackServer plain(rig.io, baselinePlainAnswer(c.answer, &heads));
    const auto got = rig.probe("https://127.0.0.1:" + std::to_string(plain.port()) + "/api_login.php");
    EXPECT_EQ(toString(got), toString(c.expected)) << c.answer;
    // The https attempt is dropped at the peek and not counted, so exactly one head means the
    // plain request was sent once.
    EXPECT_EQ(heads, 1) << c.answer;
  }
}

TEST(BaselineProbe, NothingListeningOrASilentSiteFailsWithinTheLimits) {
  BaselineRig rig;
  std::string closedUrl;
  {
    // The inner scope destroys the server before the probe runs, which leaves a URL whose port was
    // just in use but has no listener.
    testing::LoopbackServer gone(rig.io, baselinePlainAnswer("", nullptr));
    closedUrl = "https://127.0.0.1:" + std::to_string(gone.port()) + "/api_login.php";
  }
  EXPECT_EQ(rig.probe(closedUrl), Baseline::failed);

  // A site that accepts and never answers: 2 s over https, then the plain
  // probe meets TLS and is refused; all on the manual clock.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  // Returning nullopt sends no answer, yet the request is still recorded, as the count at the end
  // shows.
  HttpsStandIn silent(io, rig.ca, [](const testing::CapturedRequest&) { return std::nullopt; });
  const auto start = rt::LoopClock::now();
  testing::RunOptions opts;
  opts.realIdleGrace = 20ms;
  const auto got = testing::runFor(io, baselineProbe(silent.origin() + "/", rig.trusting()), 10s, opts);
  const auto took = rt::LoopClock::now() - start;
  EXPECT_EQ(got, Baseline::failed);
  // The lower bound shows that the https limit was really waited out; the upper one leaves the
  // plain attempt at most about two seconds more, well inside the 10 s deadline.
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 4s + 100ms);
  EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
}  // namespace qb
