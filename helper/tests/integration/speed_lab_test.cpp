// The speed tests against real points; the lab is described in
// speed_lab_fixture.hpp.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "helper/tests/integration/speed_lab_fixture.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/speed/line_check.hpp"
#include "qb_core/speed/speed_client.hpp"
#include "qb_core/speed/throughput_run.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
namespace asio = boost::asio;

// Four runs share one io_context, and runFor drives each to its end before the next is built.
// nginx is started outside asClient, so it is already serving when the child in the client
// namespace begins.
TEST_F(SpeedLab, NodeAndLibreSpeedPointsAreMeasuredWithThePartSizes) {
  // No exact sizes are given, so the template's node-blob section is kept and the node point
  // answers with the whole blob.
  startNginx(true);
  asClient([&] {
    asio::io_context io;
    // A proxy is configured, and closed: the node point never uses it.
    ThroughputTest node(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode),
                        ThroughputSizes::forNetwork(false), trusting(), ProxyConfig("192.0.2.1", 9),
                        connectLatencies);
    const ThroughputResult r = qb::testing::runFor(io, node.run(), 30s);
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(r.server, "node");
    EXPECT_TRUE(r.latency);
    ASSERT_TRUE(r.downMbps && r.upMbps);
    // The blob is made by seeking to byte 24,999,999 and writing one zero, so a complete download
    // counts exactly 25,000,000 bytes.
    EXPECT_EQ(r.bytesDown, kSpeedLabBlob);
    // The upload size comes from forNetwork: false gives 10,000,000 bytes here, true gives the
    // 3,000,000 expected of the LibreSpeed run below.
    EXPECT_EQ(r.bytesUp, 10'000'000);

    ThroughputTest ls(io.get_executor(), SpeedEndpoint::libreSpeed(kSpeedLabLs1),
                      ThroughputSizes::forNetwork(true), trusting());
    const ThroughputResult l = qb::testing::runFor(io, ls.run(), 30s);
    EXPECT_EQ(l.errors, std::vector<std::string>{});
    EXPECT_EQ(l.server, kSpeedLabLs1);
    EXPECT_EQ(l.bytesUp, 3'000'000);
    EXPECT_GT(l.bytesDown, 0);

    // Without the test CA the same point fails: no certificate that does
    // not verify is accepted.
    ThroughputTest untrusted(io.get_executor(), SpeedEndpoint::libreSpeed(kSpeedLabLs1),
                             ThroughputSizes::forNetwork(true));
    const ThroughputResult u = qb::testing::runFor(io, untrusted.run(), 30s);
    // Failed parts are reported by name in errors instead of being thrown, and the download's
    // failure does not keep the upload's from being listed.
    EXPECT_EQ(u.errors, (std::vector<std::string>{"download", "upload"}));

    // With the point's key pinned as a build setting the same untrusted
    // certificate passes, on the own hosts' port only.
    BuildSettings pinned = speedLabBuild();
    // The pin is the base64 of the SHA-256 over the DER form of the public key, not of the
    // certificate, so another certificate with the same key would match too. The -A option keeps
    // the base64 on one line.
    pinned.libreSpeedPinnedKeys = {"sha256/" +
                                   mustRun({"sh", "-c",
                                            "openssl x509 -in " + ca.serverCertFile() +
                                                " -pubkey -noout | openssl pkey -pubin -outform der |"
                                                " openssl dgst -sha256 -binary | openssl base64 -A"})};
    // Declared before pinnedRun, so it is still in force while that test runs and goes only after
    // it. asClient's own override lies outside this one and ends later.
    BuildSettingsOverride withPin(pinned);
    ThroughputTest pinnedRun(io.get_executor(), SpeedEndpoint::libreSpeed(kSpeedLabLs1),
                             ThroughputSizes::forNetwork(true));
    EXPECT_EQ(qb::testing::runFor(io, pinnedRun.run(), 30s).errors, std::vector<std::string>{});
  });
}

TEST_F(SpeedLab, BusyAndHangingUpNodePoints) {
  const struct {
    const char* label;
    int status;  // 0: hang up after the ClientHello
    const char* issue;
  } cases[] = {{"503", 503, "testPointBusy"}, {"429", 429, "testPointBusy"}, {"hang-up", 0, "testPointBusy"}};
  // Each case gets its own child and io_context, so the listener on port 9443 is gone before the
  // next case binds it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asClient([&] {
      asio::io_context io;
      std::unique_ptr<qb::testing::HttpsStandIn> point;
      onThreadIn(points->name(), [&] {
        qb::testing::HttpsStandInOptions o;
        o.address = "198.18.0.1";
        o.port = 9443;
        o.closeAfterClientHello = c.status == 0;
        point = std::make_unique<qb::testing::HttpsStandIn>(
            io, ca,
            [&](const qb::testing::CapturedRequest&) {
              return std::optional(qb::testing::HttpsStandIn::answer(c.status, "Busy", "later"));
            },
            o);
      });
      ThroughputTest node(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode),
                          ThroughputSizes::forNetwork(false), trusting());
      const ThroughputResult r = qb::testing::runFor(io, node.run(), 30s);
      EXPECT_EQ(r.errors, std::vector<std::string>{c.issue});
      EXPECT_FALSE(r.latency);
      // A hang-up after the ClientHello comes before any HTTP request can be read, hence 0. For
      // 503 and 429 the count of 1 also shows that a busy answer is neither retried nor followed
      // by an upload request.
      EXPECT_EQ(point->requests().size(), c.status == 0 ? 0u : 1u);
    });
  }
}

// Two walks share the same hooks and cancel object: the first must finish normally, the second is
// cut short. Only testFor is replaced between them.
TEST_F(SpeedLab, LineTestFallsBackAndCancelClosesEveryClient) {
  startNginx(false);
  asClient([&] {
    asio::io_context io;
    auto cancel = std::make_shared<LineTestCancel>();
    LineTestHooks hooks;
    // An empty list of times becomes nullopt, since front() on an empty vector is undefined. The
    // host is taken by value so that it lives in the coroutine's frame across the wait.
    hooks.probe = [](std::string host) -> asio::awaitable<std::optional<std::chrono::microseconds>> {
      auto times = co_await connectLatencies(host, kLibreSpeedPort, 1, 2s, std::nullopt);
      if (times.empty()) co_return std::nullopt;
      co_return times.front();
    };
    const auto factory = trusting();
    bool cancelMidway = false;
    // The captures are references to locals of this body, so those locals must outlive both walks.
    // Each client is made through cancel->track, which is what lets cancel() reach it.
    hooks.testFor = [&](SpeedEndpoint e) -> asio::awaitable<ThroughputResult> {
      ThroughputTest t(
          io.get_executor(), e, ThroughputSizes::forNetwork(false),
          [&](asio::any_io_executor ex) { return cancel->track(ex, factory); }, std::nullopt,
          connectLatencies);
      // Awaiting here keeps t alive in the coroutine's frame until its run ends; handing back
      // t.run() unawaited would destroy t first.
      co_return co_await t.run();
    };
    std::vector<std::string> lines;
    hooks.debug = [&](const std::string& l) { lines.push_back(l); };
    // ls3 has no address in the hosts file: it never answers its probe.
    const LineTestOutcome out = qb::testing::runFor(io, runServerLineTest(hooks, cancel, "buc-2"), 60s);
    // buc-2 has two hosts in the lab's settings, ls2 and ls3. Only ls2 resolves, and its answer is
    // enough for the chosen server to be the one measured.
    EXPECT_EQ(out.measuredServerId, "buc-2");
    EXPECT_TRUE(out.chosenAnswered());
    EXPECT_TRUE(lines.empty());

    // A cancel while the download runs: the test ends with issue words and
    // the walk stops there.
    asio::steady_timer later(io, 300ms);
    // The 300 ms count from the timer's construction, but the handler can run only once runFor
    // drives the loop.
    later.async_wait([&](boost::system::error_code) {
      cancelMidway = true;
      cancel->cancel();
    });
    hooks.testFor = [&](SpeedEndpoint e) -> asio::awaitable<ThroughputResult> {
      // Metered sizes are too short to catch; the full ones on a slow upload.
      ThroughputTest t(
          io.get_executor(), e, ThroughputSizes{kSpeedLabBlob, 1'000'000'000},
          [&](asio::any_io_executor ex) { return cancel->track(ex, factory); }, std::nullopt,
          connectLatencies);
      co_return co_await t.run();
    };
    const auto started = std::chrono::steady_clock::now();
    const LineTestOutcome cancelled = qb::testing::runFor(io, runServerLineTest(hooks, cancel, "buc-1"), 60s);
    // Without this check a walk that ended before the timer fired could pass the time limit below
    // without having been cancelled.
    EXPECT_TRUE(cancelMidway);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(cancelled.result.upMbps);
    EXPECT_EQ(cancel->trackedClients(), 0u);
  });
}

// Not run by CI: the measured rate through a link shaped at 100 Mbit/s with
// the test's CPU per GiB in each direction, and the client's CPU per GiB
// downloaded beside curl's on the same URL.
class SpeedLabBench : public SpeedLab {};

// User plus system time of the whole process since its start, so callers subtract two readings.
// Child processes such as curl are not included.
double cpuSecondsOfThisProcess() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(SpeedLabBench, ShapedRateAndCpuPerGiB) {
  // 512 shifted left by 20 is 536,870,912 bytes, half a GiB.
  constexpr std::int64_t kBenchBlob = std::int64_t{512} << 20;
  startNginx(true, kBenchBlob);
  asClient([&] {
    asio::io_context io;
    // The unshaped rounds come first because the shaper, once added, stays until it is deleted
    // after the loop. A root qdisc shapes what leaves pointsLink, so it limits the download's data
    // but not the upload's.
    for (const bool shaped : {false, true}) {
      if (shaped)
        mustRun({"ip", "netns", "exec", points->name(), "tc", "qdisc", "add", "dev", pointsLink, "root",
                 "tbf", "rate", "100mbit", "burst", "64kb", "latency", "50ms"});
      for (int round = 0; round < 3; ++round) {
        ThroughputTest t(io.get_executor(), SpeedEndpoint::node(kSpeedLabNode),
                         ThroughputSizes::forNetwork(false), trusting());
        const double atStart = cpuSecondsOfThisProcess();
        const auto down = qb::testing::runFor(io, t.measureDownload(), 30s);
        const double afterDown = cpuSecondsOfThisProcess();
        const auto up = qb::testing::runFor(io, t.measureUpload(), 30s);
        const double afterUp = cpuSecondsOfThisProcess();
        // With 0.25 CPU seconds for 536,870,912 bytes this gives 0.25 / 0.5 = 0.5 CPU s/GiB. A
        // part that moved nothing gives 0 instead of dividing by zero.
        const auto perGiB = [](double cpu, std::int64_t bytes) {
          return bytes > 0 ? cpu / (static_cast<double>(bytes) / (1 << 30)) : 0.0;
        };
        std::printf(
            "speed bench: %s round %d: down %.1f Mbit/s (%lld B, %.3f CPU s/GiB), up %.1f Mbit/s (%lld B, "
            "%.3f CPU s/GiB)\n",
            shaped ? "tbf 100mbit" : "unshaped", round, down.value_or(-1),
            static_cast<long long>(t.bytesDown()), perGiB(afterDown - atStart, t.bytesDown()),
            up.value_or(-1), static_cast<long long>(t.bytesUp()), perGiB(afterUp - afterDown, t.bytesUp()));
      }
    }
    mustRun({"ip", "netns", "exec", points->name(), "tc", "qdisc", "del", "dev", pointsLink, "root"});

    const std::string url = std::string("https://") + kSpeedLabLs1 + ":8443/garbage";
    for (int round = 0; round < 3; ++round) {
      // This local hides the fixture's namespace member of the same name until the end of the
      // round.
      auto client = trusting()(io.get_executor());
      std::int64_t got = 0;
      HttpRequest r;
      r.url = url;
      r.onBodyBytes = [&got](std::size_t n) {
        got += static_cast<std::int64_t>(n);
        return true;
      };
      const double before = cpuSecondsOfThisProcess();
      const auto started = std::chrono::steady_clock::now();
      qb::testing::runFor(io, client->send(r, 60s), 60s);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double cpu = cpuSecondsOfThisProcess() - before;
      const double gib = static_cast<double>(got) / (1 << 30);
      std::printf("speed bench: client %lld B in %.2f s wall, %.3f CPU s = %.3f CPU s/GiB\n",
                  static_cast<long long>(got), wall, cpu, cpu / gib);

      const std::string caFile = dir.path() + "/ca.pem";
      // The temporary stream closes at the end of the statement, so the file is complete before
      // curl reads it.
      std::ofstream(caFile) << ca.caPem();
      const Ran curl = runProgram(
          {"/usr/bin/time", "-f", "%e %U %S", "curl", "-sS", "-o", "/dev/null", "--cacert", caFile, url});
      double e = 0, us = 0, sy = 0;
      // The search starts at size - 2 to skip the final newline and find the one before the last
      // line, where time prints its figures. If the output is only "0.41 0.20 0.10" and a newline,
      // rfind returns npos, and npos + 1 wraps to 0, the start of the text.
      std::sscanf(curl.output.substr(curl.output.rfind('\n', curl.output.size() - 2) + 1).c_str(),
                  "%lf %lf %lf", &e, &us, &sy);
      // curl's bytes are not counted, so its cost is divided by the blob's size: 0.3 CPU seconds
      // over 0.5 GiB prints 0.600.
      std::printf("speed bench: curl %.2f s wall, %.3f CPU s = %.3f CPU s/GiB\n", e, us + sy,
                  (us + sy) / (static_cast<double>(kBenchBlob) / (1 << 30)));
    }
  });
}

}  // namespace
}  // namespace qb::helper
