#include "qb_core/speed/throughput_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/speed/speed_client.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;
using qb::testing::HttpsStandInOptions;
using qb::testing::TestCa;

constexpr const char* kLabNodeName = "buc-1.speedlab.example";

std::string okBody(std::size_t n) { return HttpsStandIn::answer(200, "OK", std::string(n, 'x')); }

// Shares one CA between the points and the clients, and counts clients and probes so that a test
// can tell which steps ran.
class ThroughputFixture : public ::testing::Test {
 protected:
  HttpClientFactory factory() {
    return [this](boost::asio::any_io_executor ex) {
      ++clientsMade;
      HttpClientOptions o;
      o.extraRootsPem = {ca.caPem()};
      return std::make_unique<HttpClient>(ex, o);
    };
  }
  // Opens no socket: it notes host, port and number of attempts as "host:portxN" and returns the
  // scripted times. The latency result thus depends on probeTimes alone.
  LatencyProbe probe() {
    return
        [this](std::string host, int port, int attempts, std::chrono::milliseconds,
               std::optional<ProxyConfig>) -> boost::asio::awaitable<std::vector<std::chrono::microseconds>> {
          probed.emplace_back(host + ":" + std::to_string(port) + "x" + std::to_string(attempts));
          co_return probeTimes;
        };
  }
  // The test object is a local, so the run has to finish inside runFor before it goes away. The
  // default sizes are below one LibreSpeed unit, so the download asks for ckSize=1.
  ThroughputResult runTest(const SpeedEndpoint& e, ThroughputSizes sizes = {300'000, 200'000}) {
    ThroughputTest t(io.get_executor(), e, sizes, factory(), std::nullopt, probe());
    return qb::testing::runFor(io, t.run(), 30s, {.realIdleGrace = 20ms});
  }

  // The trust store of the fixture's CA read before any timer runs: on the
  // manual clock, its read on a thread of its own (real time) would look
  // like an idle loop and move the clock.
  void SetUp() override {
    // Keep these options the same as those in factory(), so that the context prepared here is the
    // one the clients need.
    HttpClientOptions o;
    o.extraRootsPem = {ca.caPem()};
    prepareTlsContext(o).wait();
  }

  TestCa ca{{kLabNodeName}};
  boost::asio::io_context io;
  int clientsMade = 0;
  std::vector<std::string> probed;
  // Out of order, so that the sorting shows: the middle by position is 10 ms, the middle after
  // sorting is 20 ms.
  std::vector<std::chrono::microseconds> probeTimes{30ms, 10ms, 20ms};
};

// The "/base/" path checks that both requests go below the point's own base. The latency step does
// not show up among the requests, as the probe is scripted; the two seen are the download and the
// upload.
TEST_F(ThroughputFixture, ALibreSpeedPointIsMeasuredInThreeSteps) {
  HttpsStandInOptions o;
  o.keepBodies = false;
  HttpsStandIn point(
      io, ca,
      [](const CapturedRequest& r) -> std::optional<std::string> {
        if (r.method == "GET") return okBody(300'000);
        return HttpsStandIn::answer(200, "OK", "");
      },
      o);
  const auto e = SpeedEndpoint::libreSpeedAt(point.origin() + "/base/");
  const ThroughputResult r = runTest(e);

  EXPECT_EQ(r.errors, std::vector<std::string>{});
  EXPECT_EQ(r.latency, 20ms);  // the middle of the sorted connect times
  EXPECT_EQ(probed, std::vector<std::string>{"127.0.0.1:" + std::to_string(point.port()) + "x3"});
  ASSERT_TRUE(r.downMbps && r.upMbps);
  EXPECT_GT(*r.downMbps, 0);
  EXPECT_EQ(r.bytesDown, 300'000);
  EXPECT_EQ(r.bytesUp, 200'000);
  EXPECT_EQ(r.server, "127.0.0.1");
  ASSERT_EQ(point.requests().size(), 2u);
  EXPECT_EQ(point.requests()[0].target, "/base/garbage?ckSize=1");
  const auto& up = point.requests()[1];
  EXPECT_EQ(up.target, "/base/empty");
  EXPECT_EQ(up.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(up.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(up.header("Content-Length"));
  EXPECT_EQ(up.bodyLength, 200'000u);  // 3 full chunks and a short last one
  EXPECT_EQ(clientsMade, 2);
}

// At the check, 503, 429 and a hang-up during the handshake all mean busy, while another status
// such as 404 means unreachable. In the transfers a 429 from a node adds "testPointBusy" after the
// failed steps; a 503 from a LibreSpeed point adds nothing. The request counts follow: one for the
// check alone, three for check, download and upload, two without a check.
TEST_F(ThroughputFixture, BusyAnswersAndHangUps) {
  const struct {
    const char* label;
    bool node;
    int checkStatus;     // 0: the point hangs up after the ClientHello
    int transferStatus;  // of download and upload
    std::vector<std::string> errors;
    std::size_t requests;
  } cases[] = {
      {"node 503 at the check", true, 503, 200, {"testPointBusy"}, 1},
      {"node 429 at the check", true, 429, 200, {"testPointBusy"}, 1},
      {"node 404 at the check", true, 404, 200, {"testPointUnreachable"}, 1},
      {"node hangs up the handshake", true, 0, 200, {"testPointBusy"}, 0},
      {"node ready, then 429", true, 200, 429, {"download", "upload", "testPointBusy"}, 3},
      {"libreSpeed 503", false, 200, 503, {"download", "upload"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpsStandInOptions o;
    o.closeAfterClientHello = c.checkStatus == 0;
    int seen = 0;
    HttpsStandIn point(
        io, ca,
        [&](const CapturedRequest&) -> std::optional<std::string> {
          // For a node the first request is the check and gets checkStatus; later ones get
          // transferStatus. A LibreSpeed point never advances the counter and always gets
          // transferStatus. A checkStatus of 0 is not sent, since that point closes before any
          // request.
          const int status = (c.node && seen++ == 0) ? c.checkStatus : c.transferStatus;
          return status == 200 ? okBody(1000) : HttpsStandIn::answer(status, "No", "busy");
        },
        o);
    const auto e = c.node ? SpeedEndpoint::nodeAt(kLabNodeName, "127.0.0.1", point.port())
                          : SpeedEndpoint::libreSpeedAt(point.origin() + "/");
    probed.clear();
    const ThroughputResult r = runTest(e);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(point.requests().size(), c.requests);
    EXPECT_EQ(r.server, c.node ? "node" : "127.0.0.1");
    // A single error marks the cases that end at the check. No probe was made and there is no
    // latency, which shows that the check comes before the latency step.
    if (c.errors.size() == 1) {  // stopped at the check: nothing else tried
      EXPECT_TRUE(probed.empty());
      EXPECT_FALSE(r.latency);
    }
    EXPECT_FALSE(r.downMbps);
  }
}

// Covers a wrong and a right TLS name for one point dialled by the same address, so the name alone
// makes the difference.
TEST_F(ThroughputFixture, NodeCertificateMustCarryItsName) {
  HttpsStandIn point(io, ca, [](const CapturedRequest&) { return std::optional(okBody(10)); });
  // Dialled by address, checked against the TLS name: a name the
  // certificate lacks is refused, not taken as a busy point.
  const auto e = SpeedEndpoint::nodeAt("other.speedlab.example", "127.0.0.1", point.port());
  EXPECT_EQ(runTest(e).errors, std::vector<std::string>{"testPointUnreachable"});
  // The handshake fails, so no HTTP request gets through.
  EXPECT_TRUE(point.requests().empty());

  const auto good = SpeedEndpoint::nodeAt(kLabNodeName, "127.0.0.1", point.port());
  auto client = speedHttpClient(io.get_executor(), good, ProxyConfig("127.0.0.1", 1), factory());
  // Never through a proxy, whatever is configured: the proxy port is closed.
  EXPECT_EQ(qb::testing::runFor(io, nodeEndpointCheck(*client, good), 10s, {.realIdleGrace = 20ms}),
            std::nullopt);
  // The Host header has the TLS name with the port, not the address that was dialled.
  EXPECT_EQ(point.requests().back().header("Host"),
            std::string(kLabNodeName) + ":" + std::to_string(point.port()));
}

TEST_F(ThroughputFixture, TimeCapsCutTransfersWithoutFailing) {
  rt::ManualClock::Scope manual;
  // The download's head and part of its body come, then nothing: the 2.5 s
  // cap ends it with the rate of what came.
  HttpsStandInOptions o;
  o.keepBodies = false;
  o.stallAfter = 3 * 65536;
  // The stall handler is stored in the options before the point exists, so it reaches the point
  // through this pointer. It is captured by reference and set before the first transfer. The
  // pointer and the timer are declared ahead of the point and so outlive it.
  HttpsStandIn* self = nullptr;
  rt::Timer resumeLater(io.get_executor());
  o.onStall = [&] {
    // The point takes the upload slowly: 2.6 s pass on the first stall.
    resumeLater.expires_after(2600ms);
    resumeLater.async_wait([&](boost::system::error_code) { self->resume(); });
  };
  // Above the 10,000,000 bytes the upload may send, so the point's own limit does not end it.
  o.bodyLimit = 100'000'000;
  // The answer promises 10,000,000 bytes and brings 50,000. If the connection closed then, the
  // download would end by the hang-up and not by the time cap.
  o.keepOpenAfterAnswer = true;
  o.receiveBuffer = 65536;  // the kernel holds little of the upload back
  HttpsStandIn point(
      io, ca,
      [](const CapturedRequest& r) -> std::optional<std::string> {
        if (r.method == "GET")
          return "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(50'000, 'x');
        return HttpsStandIn::answer(200, "OK", "");
      },
      o);
  self = &point;
  ThroughputTest t(io.get_executor(), SpeedEndpoint::libreSpeedAt(point.origin() + "/"),
                   {10'000'000, 10'000'000}, factory(), std::nullopt, probe());
  const auto start = rt::LoopClock::now();
  const auto down = qb::testing::runFor(io, t.measureDownload(), 30s, {.realIdleGrace = 50ms});
  EXPECT_EQ(t.bytesDown(), 50'000);
  EXPECT_EQ(t.downloadStatus(), 200);
  ASSERT_TRUE(down);
  // 50,000 bytes are 400,000 bits; over 2,500,000 us that is 0.16 Mbps. Bits per microsecond equal
  // megabits per second.
  EXPECT_NEAR(*down, 50'000 * 8 / 2.5e6, 0.01);
  EXPECT_LT(rt::LoopClock::now() - start, 3s);

  // The point stops reading after 196,608 bytes for 2.6 s, so the 2.5 s cap passes during the
  // stall. The upload then ends its body early and still gets its 200 once the point reads on.
  const auto up = qb::testing::runFor(io, t.measureUpload(), 30s, {.realIdleGrace = 50ms});
  ASSERT_TRUE(up);
  EXPECT_LT(t.bytesUp(), 10'000'000);  // cut at 2.5 s, well short of the cap
  // The point had read this much before it stalled, so at least as much was sent.
  EXPECT_GE(t.bytesUp(), 3 * 65536);
  EXPECT_EQ(t.uploadStatus(), 200);
}

// The limit is the size the test was given, 300,000 bytes, not the full 1,048,576 that ckSize=1
// stands for. One byte less gives no rate, an exact or longer body does. A short download does not
// stop the upload, which is still measured.
TEST_F(ThroughputFixture, AShortAnswerOfTheDownloadIsNoMeasurement) {
  const struct {
    const char* label;
    std::size_t bodyBytes;
    bool measured;
  } cases[] = {
      {"a few bytes", 12, false},
      {"one byte short of the ask", 299'999, false},
      {"exactly the ask", 300'000, true},
      {"more than the ask", 400'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpsStandInOptions o;
    o.keepBodies = false;
    HttpsStandIn point(
        io, ca,
        [&](const CapturedRequest& r) -> std::optional<std::string> {
          if (r.method == "GET") return okBody(c.bodyBytes);
          return HttpsStandIn::answer(200, "OK", "");
        },
        o);
    const ThroughputResult r = runTest(SpeedEndpoint::libreSpeedAt(point.origin() + "/"));
    EXPECT_EQ(r.downMbps.has_value(), c.measured);
    EXPECT_TRUE(r.upMbps);
    if (c.measured) {
      EXPECT_EQ(r.errors, std::vector<std::string>{});
    } else {
      // A short body adds its own reason after "download", unlike a refused transfer, which adds
      // only the step's name.
      EXPECT_EQ(r.errors, (std::vector<std::string>{"download", std::string(kShortDownload)}));
    }
  }
}

// Latency is cut to whole milliseconds, so 1500 us gives 1. A missing rate is written as null,
// while an empty server drops its key. The text form rounds 93.14 to one decimal.
TEST(ThroughputResultTest, MapAndTextForms) {
  ThroughputResult r;
  r.latency = 1500us;
  r.downMbps = 93.14;
  r.errors = {"upload"};
  r.server = "node";
  EXPECT_EQ(boost::json::serialize(r.toJson()),
            R"({"latencyMs":1,"downMbps":9.314E1,"upMbps":null,"errors":["upload"],"server":"node"})");
  EXPECT_EQ(r.toString(), "ThroughputResult(1 ms, \u219393.1 \u2191null Mbps, errors: [upload], node)");
  const auto none = ThroughputResult::only("noTestPoint");
  EXPECT_EQ(boost::json::serialize(none.toJson()),
            R"({"latencyMs":null,"downMbps":null,"upMbps":null,"errors":["noTestPoint"]})");
  // 1,000,000 bytes are 8,000,000 bits, in one second 8 Mbps. No bytes or no time gives no rate,
  // which also avoids a division by zero.
  EXPECT_EQ(ThroughputTest::mbps(1'000'000, 1s), 8.0);
  EXPECT_EQ(ThroughputTest::mbps(0, 1s), std::nullopt);
  EXPECT_EQ(ThroughputTest::mbps(10, 0us), std::nullopt);
  EXPECT_EQ(ThroughputSizes::forNetwork(false).downloadBytes, 25'000'000);
  EXPECT_EQ(ThroughputSizes::forNetwork(true).uploadBytes, 3'000'000);
}

}  // namespace
}  // namespace qb
