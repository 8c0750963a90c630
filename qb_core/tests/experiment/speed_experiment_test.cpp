#include "qb_core/experiment/speed_experiment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <set>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;
using qb::testing::HttpsStandInOptions;
using qb::testing::TestCa;

constexpr const char* kExpNodeName = "buc-1.speedlab.example";

TEST(ExperimentCharge, CountedBytesAgainstTheTunnelCounters) {
  const struct {
    const char* label;
    WitnessDirection direction;
    std::int64_t counted;
    std::optional<std::int64_t> delta;
    std::int64_t overhead;
    bool verified;
    std::int64_t charged;
  } cases[] = {
      {"counters within the margin", WitnessDirection::download, 10'000'000, 11'000'000, 100'000, true,
       11'000'000},
      {"counters far above", WitnessDirection::download, 10'000'000, 15'000'000, 100'000, false, 12'690'536},
      {"counters below half", WitnessDirection::download, 10'000'000, 4'000'000, 0, false, 10'000'000},
      {"no counters", WitnessDirection::download, 10'000'000, std::nullopt, 0, false, 10'000'000},
      // 15,000,000 is within the upload's 50 % margin.
      {"upload margin", WitnessDirection::upload, 10'000'000, 15'000'000, 0, true, 15'000'000},
      {"nothing counted", WitnessDirection::upload, 0, 900'000, 400'000, false, 600'000},
      {"nothing counted, small delta", WitnessDirection::upload, 0, 1'000, 400'000, false, 1'000},
      {"negative delta", WitnessDirection::upload, 0, -5, 400'000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t margin = c.direction == WitnessDirection::download ? 25 : 50;
    EXPECT_EQ(experimentVerified(true, c.direction, c.counted, c.delta, c.overhead), c.verified);
    EXPECT_EQ(experimentChargeBytes(c.delta, c.overhead, c.counted, margin), c.charged);
  }
  // A point off the tunnel is never verified, whatever the counters say.
  EXPECT_FALSE(experimentVerified(false, WitnessDirection::download, 10'000'000, 10'000'000, 0));
}

TEST(ExperimentMeter, RampWindowAndCaps) {
  // Ramp 1 s, window 2 s: the steady window starts at the first chunk 1 s
  // after the first one and ends with `target` 2 s later, past the byte cap.
  DirectionMeter m(1'000, 2'000, 1'000);
  m.add(0, 100);
  EXPECT_FALSE(m.steadyPhase(999'999));
  EXPECT_TRUE(m.steadyPhase(1'000'000));
  m.add(1'000'000, 100);
  EXPECT_EQ(m.steadyAtUs(), 1'000'000);
  EXPECT_EQ(m.steadyBytes(), std::nullopt);  // the chunk that started it is the base
  m.add(2'000'000, 300);
  EXPECT_EQ(m.steadyBytes(), 300);
  EXPECT_EQ(m.steadyMs(), 1'000);
  EXPECT_EQ(m.rateBytesPerSecond(), 300.0);
  EXPECT_TRUE(m.open());
  m.add(3'000'000, 1'000);
  EXPECT_EQ(m.end(), DirectionEnd::target);
  m.add(3'100'000, 50);  // after the end: total only
  EXPECT_EQ(m.counted(), 1'500);
  EXPECT_EQ(m.total(), 1'550);
  m.fail();
  EXPECT_EQ(m.end(), DirectionEnd::target);  // a late failure leaves a full window

  DirectionMeter capped(1'000, 2'000, 1'000);
  capped.add(0, 600);
  capped.add(10'000, 600);
  EXPECT_EQ(capped.end(), DirectionEnd::byteCap);
  capped.timeUp();
  EXPECT_EQ(capped.end(), DirectionEnd::byteCap);
  capped.fail();
  EXPECT_EQ(capped.end(), DirectionEnd::failed);
  // Without a steady part the rate is the mean over the chunks.
  EXPECT_EQ(capped.rateBytesPerSecond(), 1'200 * 100.0);

  DirectionMeter aborted(1'000, 2'000, 1'000);
  aborted.abort();
  aborted.fail();
  EXPECT_EQ(aborted.end(), DirectionEnd::aborted);
  EXPECT_EQ(aborted.rateBytesPerSecond(), std::nullopt);
  EXPECT_EQ(toString(DirectionEnd::flowDone), "DirectionEnd.flowDone");
}

TEST(ExperimentMeter, UploadTailAndWitness) {
  DirectionMeter m(0, 10'000, 1'000'000);
  m.issue(100);
  m.add(0, 100);  // starts the steady window at once (no ramp)
  m.issue(400);
  m.add(500'000, 100);
  m.issue(300);
  m.timeUp();
  m.issue(1'000);  // after the close: not in the tail
  EXPECT_EQ(m.issuedAtClose(), 800);
  // 800 issued, 200 acknowledged: 4 x 600 > 100 steady bytes.
  EXPECT_TRUE(m.tailTooBig());

  WitnessFacts f;
  f.direction = WitnessDirection::upload;
  f.before = {EffectiveDataPath::tcp, false};
  f.after = ExperimentCarrier{EffectiveDataPath::tcp, false};
  f.verified = true;
  f.rttMs = {5, 1, 3};
  f.rttLost = 2;
  f.udpPathWaited = true;
  const auto w = experimentWitness(m, f);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 200);
  EXPECT_EQ(w->durationMs, 500);
  EXPECT_EQ(w->steadyBytes, 100);
  EXPECT_EQ(w->flows, 8);
  EXPECT_TRUE(w->errored);  // the tail
  EXPECT_TRUE(w->cutByCap);
  EXPECT_FALSE(w->carrierChanged);
  EXPECT_EQ(w->rttSamples, 3);
  EXPECT_EQ(w->rttP95Ms, 5.0);
  EXPECT_EQ(w->rttLost, 2);
  EXPECT_TRUE(w->udpPathWaited);
  EXPECT_EQ(w->method, "chunked-v1");
  EXPECT_TRUE(ThroughputWitness::fromMap(w->toMap()));

  // A carrier read that failed afterwards, or another carrier, is a change.
  f.after.reset();
  EXPECT_TRUE(experimentWitness(m, f)->carrierChanged);
  f.after = ExperimentCarrier{EffectiveDataPath::tcp, true};
  EXPECT_TRUE(experimentWitness(m, f)->carrierChanged);

  DirectionMeter one(1'000, 2'000, 100);
  EXPECT_FALSE(experimentWitness(one, f));
  one.add(7, 1);
  EXPECT_EQ(experimentWitness(one, f)->durationMs, 1);  // at least 1 once a byte counted
}

TEST(ExperimentMeter, P95ByRank) {
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(experimentP95(twenty), 19.0);
  EXPECT_EQ(experimentP95({42.5}), 42.5);
  EXPECT_EQ(experimentP95({}), std::nullopt);
}

TEST(ExperimentPayloadAndRequests, FillerSizesAndHeads) {
  const auto p = makeExperimentPayload();
  ASSERT_EQ(p->size(), 2'097'152u);
  // SplitMix64 from "QUIL", most significant byte first (values worked out
  // apart from this code).
  const auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  EXPECT_EQ(hex(p->substr(0, 8)), "dde89f4a8edec8ae");
  EXPECT_EQ(hex(p->substr(p->size() - 8)), "3dcb3757dcce9016");

  ExperimentTestPlan plan;
  plan.uploadBytes = 1'000'000;
  plan.downloadBytes = 4'194'304;
  EXPECT_EQ(plan.uploadRequestBytes(), 8'192);  // 3,906 raised
  EXPECT_EQ(plan.downloadRequestBytes(), 65'536);
  plan.uploadBytes = 1'000'000'000;
  plan.downloadBytes = 1'000'000'000;
  EXPECT_EQ(plan.uploadRequestBytes(), 524'288);
  EXPECT_EQ(plan.downloadRequestBytes(), 2'097'152);

  // Offsets differ from request to request and from flow to flow, and keep
  // the slice inside the payload.
  std::set<std::size_t> offsets;
  for (int n = 0; n < 24; ++n) {
    const auto at = experimentUploadOffset(n, 0, 524'288);
    EXPECT_LE(at + 524'288, p->size());
    offsets.insert(at);
  }
  EXPECT_EQ(offsets.size(), 24u);
  for (int flow = 1; flow < 8; ++flow) EXPECT_EQ(offsets.count(experimentUploadOffset(0, flow, 524'288)), 0u);
  EXPECT_EQ(experimentUploadOffset(1, 0, 8'192), 65'536u);
  EXPECT_EQ(experimentUploadOffset(2, 1, 1'048'576), (2 * 65'536 + 262'147) % 1'048'576u);

  HttpRequest r;
  r.method = "POST";
  r.url = "https://h.example:8443/a/empty?x=1";
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "a"}, {"Accept", "b"}};
  // "POST /a/empty?x=1 HTTP/1.1\r\n" = 28; 12 + 24 + 4; "Accept: a, b\r\n" = 14; blank 2.
  EXPECT_EQ(requestHeadBytes(r), 28 + 40 + 14 + 2);
  r.url = "https://h.example";
  r.headers.clear();
  EXPECT_EQ(requestHeadBytes(r), 17 + 2);  // "POST / HTTP/1.1\r\n"
}

// ---- runs against the HTTPS stand-in ----

class ExperimentRunFixture : public ::testing::Test {
 protected:
  ExperimentTestHooks hooks() {
    ExperimentTestHooks h;
    h.carrier = [this] {
      ++carrierReads;
      return carrier;
    };
    h.counters = [this]() -> boost::asio::awaitable<std::optional<TunnelCounters>> {
      if (countersFail) throw std::runtime_error("no counters");
      co_return TunnelCounters{servedDown, receivedUp};
    };
    h.clientFactory = [this](boost::asio::any_io_executor ex) {
      HttpClientOptions o;
      o.extraRootsPem = {ca.caPem()};
      return std::make_unique<HttpClient>(ex, o);
    };
    h.probe =
        [this](const SpeedEndpoint&) -> boost::asio::awaitable<std::optional<std::chrono::microseconds>> {
      ++probes;
      co_return 1500us;
    };
    return h;
  }

  // Download bodies of the asked size; uploads kept for the payload check.
  std::unique_ptr<HttpsStandIn> standIn(
      std::function<std::optional<std::string>(const CapturedRequest&)> down = {}) {
    HttpsStandInOptions o;
    return std::make_unique<HttpsStandIn>(
        io, ca,
        [this, down](const CapturedRequest& r) -> std::optional<std::string> {
          if (r.method == "POST") {
            receivedUp += static_cast<std::int64_t>(r.bodyLength);
            uploads.push_back(r.body);
            return HttpsStandIn::answer(200, "OK", "");
          }
          if (down) return down(r);
          std::int64_t n = 0;
          const auto q = r.target.find("bytes=");
          if (q != std::string::npos)
            std::from_chars(r.target.data() + q + 6, r.target.data() + r.target.size(), n);
          servedDown += n;
          return HttpsStandIn::answer(200, "OK", std::string(static_cast<std::size_t>(n), 'x'));
        },
        o);
  }

  ExperimentTestPlan plan() {
    ExperimentTestPlan p;
    // Few requests: each is a TLS handshake on both sides of this loop.
    p.downloadBytes = 1'048'576;
    p.uploadBytes = 200'000;
    // A window longer than the transfers: both directions end at their
    // byte budget, and every byte asked for is read.
    p.rampMs = 50;
    p.windowMs = 10'000;
    p.maxDirectionMs = 5'000;
    return p;
  }

  ExperimentTestResult run(const SpeedEndpoint& e, ExperimentTestPlan p, ExperimentAbort abort = {}) {
    ExperimentTest t(io.get_executor(), e, hooks());
    payload = t.payload();
    return qb::testing::runFor(io, t.run(std::move(p), abort), 60s, {.realIdleGrace = 20ms});
  }

  TestCa ca{{kExpNodeName}};
  boost::asio::io_context io;
  ExperimentCarrier carrier{EffectiveDataPath::tcp, false};
  int carrierReads = 0;
  bool countersFail = false;
  std::int64_t servedDown = 0;
  std::int64_t receivedUp = 0;
  std::vector<std::string> uploads;
  int probes = 0;
  std::string payload;
};

TEST_F(ExperimentRunFixture, NodePointBothDirectionsVerifiedAgainstTheCounters) {
  auto point = standIn();
  const auto e = SpeedEndpoint::nodeAt(kExpNodeName, "127.0.0.1", point->port());
  // Caps wide enough that sanitised code on a loaded machine still ends
  // each direction at its byte budget (one MiB took 8.8 s once).
  auto p = plan();
  p.windowMs = 40'000;
  p.maxDirectionMs = 20'000;
  p.totalMs = 45'000;
  const ExperimentTestResult r = run(e, p);

  EXPECT_EQ(r.issues, std::vector<std::string>{});
  EXPECT_FALSE(r.aborted);
  ASSERT_TRUE(r.download && r.upload);
  EXPECT_TRUE(r.download->tunnelVerified);
  EXPECT_TRUE(r.upload->tunnelVerified);
  EXPECT_EQ(r.downloadFailure, std::nullopt);
  // Every byte asked for was served and read: the charge is the count.
  EXPECT_EQ(r.downloadBytes, servedDown);
  EXPECT_EQ(r.downloadCharged, r.downloadBytes);
  EXPECT_LE(r.downloadBytes, 1'048'576);
  EXPECT_GT(r.uploadBytes, 0);
  EXPECT_LE(r.uploadBytes, 200'000);
  EXPECT_EQ(r.download->flows, 8);
  EXPECT_EQ(r.download->dataPath, EffectiveDataPath::tcp);
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].rfind("download: 8 flows, window closed at ", 0), 0u) << r.notes[0];
  EXPECT_NE(r.notes[0].find("ms of reading out, verified"), std::string::npos) << r.notes[0];
  EXPECT_EQ(r.notes[1].rfind("upload: 8 flows", 0), 0u) << r.notes[1];
  EXPECT_NE(r.notes[1].find("request heads "), std::string::npos) << r.notes[1];
  EXPECT_EQ(carrierReads, 4);  // before and after each direction

  // Download requests of 65,536 bytes (1 MiB / 128, raised) after the node
  // check; upload bodies of 4 to 8 KiB (200,000 / 256, raised to 8 KiB), each a slice of the payload,
  // consecutive ones different.
  const auto& reqs = point->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/__down?bytes=0");
  std::set<std::string> downTargets;
  for (const auto& q : reqs)
    if (q.method == "GET" && q.target != "/__down?bytes=0") downTargets.insert(q.target);
  EXPECT_EQ(downTargets, std::set<std::string>{"/__down?bytes=65536"});
  ASSERT_FALSE(uploads.empty());
  int shortBodies = 0;  // only the last piece of a flow's budget
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const auto& body = uploads[i];
    if (body.size() < 4'096u) ++shortBodies;
    EXPECT_LE(body.size(), 8'192u);
    EXPECT_NE(payload.find(body), std::string::npos) << "upload " << i << " is no slice of the payload";
    if (i > 0) {
      EXPECT_NE(body, uploads[i - 1]);
    }
  }
  EXPECT_LE(shortBodies, 8);
}

TEST_F(ExperimentRunFixture, LibreSpeedAsksTheFlowBudgetAtOnceAndFailuresAreKept) {
  std::vector<std::string> targets;
  auto point = standIn([&](const CapturedRequest& r) -> std::optional<std::string> {
    targets.push_back(r.target);
    return HttpsStandIn::answer(500, "Oops", "no");
  });
  countersFail = true;
  auto p = plan();
  p.downloadBytes = 4'194'304;
  const ExperimentTestResult r = run(SpeedEndpoint::libreSpeedAt(point->origin() + "/"), p);
  // 4 MiB over 8 flows: 524,288 bytes each, one request, one MiB asked.
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, "/garbage?ckSize=1");
  EXPECT_EQ(r.downloadFailure, "download: HTTP 500");
  EXPECT_FALSE(r.download);
  // The upload still ran; without counters it is not verified and charged
  // what it counted.
  ASSERT_TRUE(r.upload);
  EXPECT_FALSE(r.upload->tunnelVerified);
  EXPECT_EQ(r.uploadCharged, r.uploadBytes);
  EXPECT_EQ(r.issues, std::vector<std::string>{"download"});
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_NE(r.notes[1].find("tunnel at the close ? MB, after ? MB (tail ? MB;"), std::string::npos)
      << r.notes[1];
  EXPECT_NE(r.notes[1].find("not verified"), std::string::npos);
}

// A point that ignores the asked sizes and sends a GiB to every request is
// read no further than the reservation: at most one read past it is
// counted and charged, each upload's answer is cut short, and the bodies
// cut on purpose are no failure.
TEST_F(ExperimentRunFixture, APointThatSendsAGibIsReadOnlyToTheReservation) {
  constexpr std::size_t kGib = std::size_t{1} << 30;
  constexpr std::int64_t kOneRead = 65'536;
  HttpsStandInOptions o;
  o.keepBodies = false;
  o.streamAfterAnswer = kGib;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kGib) +
      "\r\nConnection: close\r\n\r\n";
  HttpsStandIn point(
      io, ca, [&](const CapturedRequest&) -> std::optional<std::string> { return head; }, o);
  countersFail = true;  // without the tunnel's counters the charge is the count
  // Caps wide enough that each direction ends at its reservation, also on a
  // loaded machine with sanitised code.
  auto p = plan();
  p.windowMs = 40'000;
  p.maxDirectionMs = 20'000;
  p.totalMs = 45'000;
  for (const bool node : {false, true}) {
    SCOPED_TRACE(node ? "node point" : "LibreSpeed point");
    const auto e = node ? SpeedEndpoint::nodeAt(kExpNodeName, "127.0.0.1", point.port())
                        : SpeedEndpoint::libreSpeedAt(point.origin() + "/");
    const auto streamedBefore = point.bytesStreamed();
    const ExperimentTestResult r = run(e, p);
    EXPECT_GT(point.bytesStreamed() - streamedBefore, static_cast<std::size_t>(p.downloadBytes))
        << "the point sent more than the reservation";
    ASSERT_TRUE(r.downloadCharged);
    EXPECT_LE(r.downloadBytes, p.downloadBytes + kOneRead);
    EXPECT_LE(*r.downloadCharged, p.downloadBytes + kOneRead);
    EXPECT_GE(r.downloadBytes, p.downloadBytes);
    EXPECT_EQ(r.downloadFailure, std::nullopt);
    ASSERT_TRUE(r.upload);
    EXPECT_LE(r.uploadBytes, p.uploadBytes);
    EXPECT_LE(*r.uploadCharged, p.uploadBytes);
  }
}

TEST_F(ExperimentRunFixture, StopsBeforeMeasuring) {
  rt::ManualClock::Scope manual;
  const auto off = SpeedEndpoint::libreSpeedAt("https://127.0.0.1:1/");
  const auto onlyIssue = [](const ExperimentTestResult& r, const std::string& word) {
    EXPECT_EQ(r.issues, std::vector<std::string>{word});
    EXPECT_FALSE(r.download || r.upload || r.aborted);
    EXPECT_EQ(r.downloadBytes + r.uploadBytes, 0);
    EXPECT_FALSE(r.downloadCharged || r.uploadCharged);
    EXPECT_TRUE(r.notes.empty());
  };
  onlyIssue(run(SpeedEndpoint::cloudflare(), plan()), "endpointNotAllowed");
  const auto hosts = libreSpeedHostsOf("buc-1");
  if (!hosts.empty()) {
    ExperimentTest t(io.get_executor(), SpeedEndpoint::libreSpeed(hosts.front()), [&] {
      auto h = hooks();
      h.dialedServerIds = {"buc-1"};
      return h;
    }());
    onlyIssue(qb::testing::runFor(io, t.run(plan(), ExperimentAbort{}), 5s), "notTunneled");
  }

  // The UDP path not up after the full 15 s wait.
  auto p = plan();
  p.udpWait = UdpPathWait{15s, true};
  const auto start = rt::LoopClock::now();
  onlyIssue(run(off, p), "udpPathNotUp");
  EXPECT_GE(rt::LoopClock::now() - start, 15s);

  // The after-wait check says no, or fails.
  carrier.udpActive = true;
  for (const bool throws : {false, true}) {
    p.afterWait = [throws]() -> boost::asio::awaitable<bool> {
      if (throws) throw std::runtime_error("gone");
      co_return false;
    };
    onlyIssue(run(off, p), "afterWait");
  }

  // An abort during the wait ends it at once: nothing measured, no issue.
  ExperimentAbort abort;
  rt::Timer later(io, 2s);
  later.async_wait([&](boost::system::error_code) { abort.abort(); });
  const auto abortStart = rt::LoopClock::now();
  const ExperimentTestResult r = run(off, p, abort);
  EXPECT_LT(rt::LoopClock::now() - abortStart, 3s);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.issues, std::vector<std::string>{});
  EXPECT_FALSE(r.download || r.upload);
  EXPECT_EQ(r.downloadCharged, 0);
  EXPECT_EQ(r.uploadCharged, 0);
  abort.abort();  // a second call does nothing
}

TEST_F(ExperimentRunFixture, AHeldDownloadSpendsTheBudgetAndTheUploadIsSkipped) {
  rt::ManualClock::Scope manual;
  // The point never answers a download: the time cap ends the window, the
  // reading-out waits its 2 s, and the budget has no room for an upload.
  auto point = standIn([](const CapturedRequest&) { return std::optional<std::string>(); });
  auto p = plan();
  p.totalMs = 2'000;
  p.maxDirectionMs = 1'000;
  const ExperimentTestResult r = run(SpeedEndpoint::libreSpeedAt(point->origin() + "/"), p);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"timeBudget", "download"}));
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("(timeCap)"), std::string::npos) << r.notes[0];
  EXPECT_NE(r.notes[0].find("after 2000 ms of reading out"), std::string::npos) << r.notes[0];
  EXPECT_EQ(r.uploadCharged, 0);
}

TEST_F(ExperimentRunFixture, AbortMidDownloadClosesEverythingAndSkipsTheUpload) {
  auto point = standIn([](const CapturedRequest&) { return std::optional<std::string>(); });
  ExperimentAbort abort;
  rt::Timer later(io, 300ms);
  later.async_wait([&](boost::system::error_code) { abort.abort(); });
  const auto start = std::chrono::steady_clock::now();
  const ExperimentTestResult r = run(SpeedEndpoint::libreSpeedAt(point->origin() + "/"), plan(), abort);
  // Unaborted, the silent point holds the run for its 5 s cap and 2 s of
  // reading out; a sanitized build on a loaded machine takes up to about
  // 3 s to close everything after the abort.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(r.upload);
  EXPECT_EQ(r.downloadFailure, std::nullopt);  // failures after the close are expected
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("(aborted)"), std::string::npos);
  EXPECT_NE(r.notes[0].find("after 0 ms of reading out"), std::string::npos) << r.notes[0];
}

}  // namespace
}  // namespace qb
