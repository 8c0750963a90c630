// The MTU measurement with real don't-fragment echoes along a routed path,
// in three network namespaces that each test makes and removes:
//
//   client 198.51.100.1 --- 198.51.100.2 router 203.0.113.1 ===(MTU 1420)=== 203.0.113.2 target
//
// The router answers a too-large don't-fragment packet with a genuine
// "fragmentation needed"; the client's kernel caches the path MTU, so the
// cache is flushed before each case. `ping -M do` checks each finding.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/integration/routed_chain.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
namespace asio = boost::asio;

constexpr const char* kFarTarget = "203.0.113.2";

struct TimedResult {
  MtuProbeResult result;
  std::chrono::milliseconds took{0};
};

class MtuMeasurementChain : public RoutedChainTest {
 protected:
  MtuMeasurementChain() : RoutedChainTest("ml", std::nullopt, 1420) {}

  void SetUp() override {
    RoutedChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (sh("command -v ping") != 0) GTEST_SKIP() << "needs ping (iputils-ping)";
  }

  void flushPathMtu() { ASSERT_EQ(sh("ip -n " + client + " route flush cache"), 0); }

  // The measurement as the app makes it, with the built-in echo sender, on a
  // loop of its own inside the client namespace.
  TimedResult measure(int min, int max, MtuProbe probe) {
    TimedResult out;
    onThreadIn(client, [&] {
      asio::io_context io;
      SenderMtuTester tester([] { return firstSupportedMtuSender({builtinIcmpMtuSender()}); }, probe);
      const auto started = std::chrono::steady_clock::now();
      out.result = qb::testing::runFor(io, tester.run(min, max), 60s);
      out.took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    });
    return out;
  }

  // One `ping -M do` from the client with this ICMP payload.
  Ran ping(int payload) {
    return runProgram({"ip", "netns", "exec", client, "ping", "-n", "-M", "do", "-c", "1", "-W", "1", "-s",
                       std::to_string(payload), kFarTarget});
  }
};

TEST_F(MtuMeasurementChain, FindsTheFarLinkThroughFragmentationNeededAndPingAgrees) {
  flushPathMtu();
  const auto found = measure(1280, 1500, MtuProbe{2, {kFarTarget}});
  EXPECT_EQ(found.result.mtu, 1420) << found.result.toString();
  EXPECT_FALSE(found.result.unsupported);
  // Once the router's report is cached, larger probes are refused at once by
  // the local stack: the measurement sees that as a local limit above 1420.
  ASSERT_TRUE(found.result.localLimit) << found.result.toString();
  EXPECT_GT(*found.result.localLimit, 1420);
  // The router's report is read off the error queue: the first probe, too
  // big for the far link, does not wait out its second.
  EXPECT_LT(found.took, 900ms) << found.result.toString();

  flushPathMtu();
  const Ran fits = ping(1420 - 28);
  EXPECT_EQ(fits.exitCode, 0) << fits.output;
  flushPathMtu();
  const Ran tooBig = ping(1420 - 28 + 1);
  EXPECT_NE(tooBig.exitCode, 0) << tooBig.output;
  EXPECT_NE(tooBig.output.find("mtu = 1420"), std::string::npos) << tooBig.output;
}

TEST_F(MtuMeasurementChain, ALowLocalMtuIsTheLocalLimit) {
  const std::string link = "qmlc" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(sh("ip -n " + client + " link set " + link + " mtu 1380"), 0);
  flushPathMtu();
  const auto found = measure(1280, 1500, MtuProbe{2, {kFarTarget}});
  EXPECT_EQ(found.result.mtu, 1380) << found.result.toString();
  EXPECT_EQ(found.result.localLimit, 1381) << found.result.toString();
  // A local refusal costs one round: no second round, no time-out.
  EXPECT_LT(found.took, 1500ms);

  const Ran local = ping(1380 - 28 + 1);
  EXPECT_NE(local.exitCode, 0) << local.output;
  EXPECT_NE(local.output.find("message too long"), std::string::npos) << local.output;
  EXPECT_EQ(ping(1380 - 28).exitCode, 0);
}

TEST_F(MtuMeasurementChain, ABlackHoleRouterStillBoundsTheSearchBySilence) {
  // The router drops its own "fragmentation needed" reports: a too-large
  // probe simply gets no answer, which the measurement reads as too big for
  // the path. The range is narrow: every silent size waits out its 1 s.
  const std::string nft = "ip netns exec " + router + " nft ";
  ASSERT_EQ(sh(nft + "add table ip qbmtu"), 0);
  ASSERT_EQ(sh(nft + "add chain ip qbmtu out '{ type filter hook output priority 0; policy accept; }'"), 0);
  ASSERT_EQ(sh(nft + "add rule ip qbmtu out icmp type destination-unreachable icmp code frag-needed drop"),
            0);
  flushPathMtu();
  const auto found = measure(1416, 1424, MtuProbe{1, {kFarTarget}});
  EXPECT_EQ(found.result.mtu, 1420) << found.result.toString();
  EXPECT_EQ(found.result.localLimit, std::nullopt) << "nothing reached the client's cache";
  EXPECT_FALSE(found.result.minBlocked);

  const Ran silent = ping(1420 - 28 + 1);
  EXPECT_NE(silent.exitCode, 0) << silent.output;
  EXPECT_EQ(silent.output.find("mtu = 1420"), std::string::npos) << silent.output;
  EXPECT_EQ(ping(1420 - 28).exitCode, 0);
}

// Not run by CI (the integration suite leaves out *LabBench.*): the time and
// probe count of the app's measurement beside tracepath on the same path.
// Run as root: qb_helper_integration_tests --gtest_filter='MtuPathLabBench.*'
class MtuPathLabBench : public MtuMeasurementChain {};

TEST_F(MtuPathLabBench, MeasurementBesideTracepath) {
  if (sh("command -v tracepath") != 0) GTEST_SKIP() << "needs tracepath (iputils-tracepath)";
  constexpr int kRuns = 5;
  for (int i = 0; i < kRuns; ++i) {
    flushPathMtu();
    // Two rounds a size as the app probes, to the one host of this path.
    const auto app = measure(1280, 1500, MtuProbe{2, {kFarTarget}});
    flushPathMtu();
    const auto started = std::chrono::steady_clock::now();
    const Ran trace = runProgram({"ip", "netns", "exec", client, "tracepath", "-n", kFarTarget});
    const auto tookTrace =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(app.result.mtu, 1420);
    EXPECT_NE(trace.output.find("pmtu 1420"), std::string::npos) << trace.output;
    std::printf("run %d: measurement %s in %lld ms; tracepath -n in %lld ms\n", i + 1,
                app.result.toString().c_str(), static_cast<long long>(app.took.count()),
                static_cast<long long>(tookTrace.count()));
    if (i == 0) std::printf("%s", trace.output.c_str());
  }
}

}  // namespace
}  // namespace qb::helper
