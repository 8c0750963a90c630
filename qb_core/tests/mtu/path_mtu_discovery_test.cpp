/*
 * Checks the batched search for the path MTU through a tunnel, from a single answer up to the
 * tester that chooses its procedure by lane. EnginePath plays the engine: it looks up the target,
 * compares the size with that target's limit and logs the question. A measurement opens with max,
 * min and a small packet at the gateway, turns to the resolver if the gateway gives no answer,
 * then narrows the gap in rounds of up to seven sizes. The fixture holds a manual clock and its
 * own settings for the whole test, so printed durations are exact.
 */
#include "qb_core/mtu/path_mtu_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {

namespace testing {
// One probe as a measurement asks it, which only measurements and checks do.
struct PathMtuDiscoveryTestView {
  // Reaches the step where an exception of the probe is turned into an answer, so it can be
  // checked apart from a whole measurement.
  static boost::asio::awaitable<ProbeAnswer> ask(const PathMtuDiscovery& discovery, TunnelProbe probe,
                                                 int size, std::string target) {
    return discovery._ask(std::move(probe), size, std::move(target));
  }
};
}  // namespace testing

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::runFor;

constexpr const char* kResolver = "192.0.2.53";

// Answers per target: sizes up to the limit pass over the carrier; above it
// the failure answer. A target without an entry answers nothing (tooBigPath).
struct EnginePath {
  struct At {
    int limit = 1420;
    MtuProbeOutcome above = MtuProbeOutcome::tooBigPath;
    std::optional<std::string> carrier = "udp";
    bool outerDf = true;
    std::optional<std::string> reason;
    bool unsupported = false;
  };
  std::map<std::string, At> targets;
  std::vector<std::pair<std::string, int>> asked;
  std::vector<std::chrono::milliseconds> timeouts;
  std::chrono::milliseconds delay{0};

  TunnelProbe probe() {
    // The probe holds `this`, so the EnginePath must outlive the measurement, and changes to its
    // fields apply to the next question.
    return [this](int size, std::string target,
                  std::chrono::milliseconds timeout) -> asio::awaitable<ProbeAnswer> {
      asked.emplace_back(target, size);
      // The timeout is recorded but not obeyed, so an answer delayed by `delay` can arrive after
      // it.
      timeouts.push_back(timeout);
      if (delay.count() > 0) co_await rt::sleepFor(delay);
      auto it = targets.find(target);
      if (it == targets.end())
        co_return ProbeAnswer{MtuProbeOutcome::tooBigPath, std::nullopt, false, std::nullopt};
      const At& at = it->second;
      // Tested ahead of the size, so the limit of an unsupported target has no effect.
      if (at.unsupported) co_return ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false, at.reason};
      if (size <= at.limit) co_return ProbeAnswer{MtuProbeOutcome::ok, at.carrier, at.outerDf, at.reason};
      co_return ProbeAnswer{at.above, at.carrier, false, std::nullopt};
    };
  }
  std::vector<int> sizesAt(const std::string& target) const {
    std::vector<int> out;
    for (const auto& [t, s] : asked)
      if (t == target) out.push_back(s);
    return out;
  }
};

EnginePath::At upTo(int limit, MtuProbeOutcome above = MtuProbeOutcome::tooBigPath) {
  EnginePath::At at;
  at.limit = limit;
  at.above = above;
  return at;
}

class PathMtuDiscoveryTest : public ::testing::Test {
 protected:
  PathMtuDiscoveryTest() : _settings(localSettings()) {}
  static BuildSettings localSettings() {
    auto s = BuildSettings::shipped();
    s.publicResolvers = {kResolver, "192.0.2.54"};
    return s;
  }
  PathMtuMeasurement measure(EnginePath& path, int max = 1500, int min = 1280) {
    // `measure` takes max before min, the reverse of MtuProbe::run and of the tester's run. The
    // temporary discovery lives to the end of the full expression, so until runFor has returned.
    return runFor(io, PathMtuDiscovery{}.measure(path.probe(), max, min), 10s);
  }

  // Declared first, so manual time is in place before the io_context is built and is given up
  // after it is gone.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  BuildSettingsOverride _settings;
};

TEST_F(PathMtuDiscoveryTest, FindsTheLimitInBatchesAtTheGateway) {
  EnginePath path;
  path.targets["gateway"] = {};
  const auto m = measure(path);
  // After 1500, 1280 and 128, seven sizes split the range 1280 to 1500 into eighths of 27.5,
  // rounded to 1308, 1335, 1363 and so on. 1418 passes and 1445 fails, so the next seven split
  // those 27 the same way, starting at 1421, and all of them fail.
  EXPECT_EQ(path.sizesAt("gateway"), (std::vector<int>{1500, 1280, 128,                           //
                                                       1308, 1335, 1363, 1390, 1418, 1445, 1473,  //
                                                       1421, 1425, 1428, 1432, 1435, 1438, 1442}));
  EXPECT_TRUE(path.sizesAt(kResolver).empty());
  // The result may lie slightly below the real limit, here 1420: with 1418 passing and 1421
  // failing the search counts as converged and stops after 3 + 7 + 7 = 17 probes.
  EXPECT_EQ(m.mtu, 1418);
  EXPECT_EQ(m.method, PathMtuMethod::udpDf);
  EXPECT_EQ(m.confidence, PathMtuConfidence::high);
  EXPECT_EQ(m.probes, 17);
  EXPECT_EQ(m.toString(), "measured 1418 via udp-df (udp, high, 17 probes, 0 ms)");
  EXPECT_EQ(m.toProbeResult(), (MtuProbeResult{1418, false, 17, std::nullopt, false}));
  for (auto t : path.timeouts) EXPECT_EQ(t, 450ms);

  // Without the outer DF bit a UDP answer says little.
  EnginePath noDf;
  // Same limit and carrier as before, but outerDf is false: the value stays 1418 while method and
  // confidence drop.
  noDf.targets["gateway"] = {1420, MtuProbeOutcome::tooBigPath, "udp", false, std::nullopt, false};
  const auto weak = measure(noDf);
  EXPECT_EQ(weak.mtu, 1418);
  EXPECT_EQ(weak.method, PathMtuMethod::inTunnelIcmp);
  EXPECT_EQ(weak.confidence, PathMtuConfidence::low);

  // At the resolver, or without a carrier, the result is only medium.
  EnginePath resolverOnly;
  resolverOnly.targets[kResolver] = {1500, MtuProbeOutcome::tooBigPath, "stream", true, std::nullopt, false};
  const auto atResolver = measure(resolverOnly);
  // Three unanswered probes at the gateway and three at the resolver make 6. As 1500 passes at
  // once, no further round follows.
  EXPECT_EQ(atResolver.toString(), "measured 1500 via in-tunnel-icmp (stream, medium, 6 probes, 0 ms)");
  EXPECT_EQ(atResolver.target, kResolver);
  EnginePath noCarrier;
  noCarrier.targets["gateway"] = {1500, MtuProbeOutcome::tooBigPath, std::nullopt, false, std::nullopt,
                                  false};
  EXPECT_EQ(measure(noCarrier).toString(),
            "measured 1500 via in-tunnel-icmp (unknown carrier, medium, 3 probes, 0 ms)");
}

TEST_F(PathMtuDiscoveryTest, ResultsWithoutAValueSayWhy) {
  EnginePath onlySmall;
  // The limit of 200 lies between the small packet of 128 and the min of 1280: the path works, yet
  // min fails, and that combination sets minBlocked.
  onlySmall.targets["gateway"] = upTo(200);
  const auto blocked = measure(onlySmall);
  EXPECT_TRUE(blocked.minBlocked);
  EXPECT_EQ(blocked.toString(),
            "not measured, the smallest size got no answer while a small packet did (3 probes, 0 ms)");

  EnginePath refused;
  // Both 1500 and 1280 are refused locally, so the lowest refused size becomes the local limit and
  // the path is not reported as blocked.
  refused.targets["gateway"] = upTo(1279, MtuProbeOutcome::tooBigLocal);
  const auto local = measure(refused);
  EXPECT_FALSE(local.minBlocked);
  EXPECT_EQ(local.localLimit, 1280);
  EXPECT_EQ(local.toString(), "not measured, nothing passed (local limit 1280) (3 probes, 0 ms)");

  EnginePath cannot;
  cannot.targets["gateway"] = {1500,  MtuProbeOutcome::tooBigPath, std::nullopt,
                               false, "no tunnel probe",           true};
  const auto unsupported = measure(cannot);
  EXPECT_TRUE(unsupported.unsupported);
  EXPECT_EQ(unsupported.toString(), "not measured, engine cannot probe: no tunnel probe (3 probes, 0 ms)");
  // An engine that cannot probe ends the measurement at the gateway; the resolver is not tried.
  EXPECT_TRUE(cannot.sizesAt(kResolver).empty());
  EXPECT_EQ(unsupported.toProbeResult().toString(), "MtuProbeResult(unsupported, 3 probes)");

  EnginePath silent;
  const auto nothing = measure(silent);
  // Neither target has an entry, so three probes go to each, and the text names the one asked
  // last.
  EXPECT_TRUE(nothing.unreachable);
  EXPECT_EQ(nothing.toString(),
            std::string("not measured, no answer from ") + kResolver + ", path unknown (6 probes, 0 ms)");
}

TEST_F(PathMtuDiscoveryTest, MinAboveMaxAsksOnlyMaxAndTheSmallPacket) {
  EnginePath path;
  path.targets["gateway"] = upTo(1300);
  const auto m = measure(path, 1400, 1450);
  // A min above max is lowered to max, so the opening round shrinks from three sizes to two.
  EXPECT_EQ(path.sizesAt("gateway"), (std::vector<int>{1400, 128}));
  EXPECT_EQ(m.mtu, std::nullopt);
  EXPECT_TRUE(m.minBlocked);  // min equals max and nothing was refused locally
}

TEST_F(PathMtuDiscoveryTest, FailuresOfTheProbeBecomeUnsupportedAnswers) {
  auto broken = [](int, std::string, std::chrono::milliseconds) -> asio::awaitable<ProbeAnswer> {
    throw std::runtime_error("channel closed");
    co_return ProbeAnswer{};
  };
  auto refusing = [](int, std::string, std::chrono::milliseconds) -> asio::awaitable<ProbeAnswer> {
    throw MtuProbeUnsupported("mtuProbe not implemented");
    co_return ProbeAnswer{};
  };
  const PathMtuDiscovery d;
  const auto a = runFor(io, testing::PathMtuDiscoveryTestView::ask(d, broken, 1400, "gateway"), 1s);
  EXPECT_EQ(a.outcome, MtuProbeOutcome::unsupported);
  // A general exception gets the prefix "error: ", while the message of MtuProbeUnsupported is
  // taken over unchanged.
  EXPECT_EQ(a.reason, "error: channel closed");
  EXPECT_EQ(runFor(io, testing::PathMtuDiscoveryTestView::ask(d, refusing, 1400, "gateway"), 1s).reason,
            "mtuProbe not implemented");
  // All three opening probes throw, and the measurement still ends with a normal result.
  EXPECT_EQ(runFor(io, d.measure(refusing, 1500, 1280), 1s).toString(),
            "not measured, engine cannot probe: mtuProbe not implemented (3 probes, 0 ms)");
}

TEST_F(PathMtuDiscoveryTest, HeldToTheProbeAndTimeBudgets) {
  // A wide range with a limit that keeps the gap open: 20 probes at most,
  // never more than 7 sizes in one round.
  EnginePath wide;
  wide.targets["gateway"] = upTo(1001);
  const auto m = measure(wide, 9000, 576);
  EXPECT_LE(m.probes, 20);
  EXPECT_EQ(m.probes, static_cast<int>(wide.asked.size()));
  // The first batch starts at 1629, since (9000 - 576) / 8 is 1053, and fails entirely. The second
  // leaves 971 passing and 1103 failing. That makes 17 probes with a gap of 132, so another round
  // starts with what is left of the 20.
  EXPECT_GT(m.probes, 17);
  EXPECT_EQ(m.confidence, PathMtuConfidence::medium);  // did not converge

  // Slow answers: each round takes 1 s of the 2500 ms budget.
  EnginePath slow;
  slow.targets["gateway"] = upTo(1420);
  slow.delay = 1s;
  const auto timed = measure(slow);
  // The sizes of a round are asked at the same time, so a round costs 1 s. The third starts at 2
  // s, inside the budget, and is allowed to finish, which gives 3 s.
  EXPECT_EQ(timed.elapsed, 3000ms);
  EXPECT_EQ(timed.probes, 3 + 7 + 7);
  EXPECT_EQ(timed.mtu, 1418);
}

TEST_F(PathMtuDiscoveryTest, UpperBoundAndComputed) {
  PathMtuMeasurement m;
  m.mtu = 1418;
  m.confidence = PathMtuConfidence::high;
  const auto bound = m.asUpperBound();
  EXPECT_EQ(bound.confidence, PathMtuConfidence::low);
  EXPECT_EQ(bound.note, "upper bound: UDP acceleration not probed (stream only)");
  PathMtuMeasurement none;
  none.note = "old";
  // Without a value there is nothing to bound: the old note is dropped and no new one is set.
  EXPECT_EQ(none.asUpperBound().note, std::nullopt);
  EXPECT_EQ(PathMtuPlan::computed(1500).toString(), "measured 1500 via computed (rudp, low, 0 probes, 0 ms)");
  EXPECT_EQ(toString(PathMtuMethod::udpDf), "PathMtuMethod.udpDf");
  EXPECT_EQ(toString(PathMtuConfidence::none), "PathMtuConfidence.none");
}

TEST_F(PathMtuDiscoveryTest, TesterOverLanes) {
  EnginePath path;
  path.targets["gateway"] = {};
  std::optional<MtuLaneScope> lane = MtuLaneScope{"wifi|?|direct", "rudp"};
  // The lane is read through the callback at each run, so changing the variable switches the
  // procedure of the same tester.
  PathMtuTester tester([&] { return path.probe(); }, true, [&] { return lane; });

  const auto rudp = runFor(io, tester.run(1280, 1500), 1s);
  // On the rudp lane nothing is sent: the caller gets notRun, while the computed value is kept as
  // the last measurement.
  EXPECT_EQ(rudp, MtuProbeResult::notRun());
  EXPECT_TRUE(path.asked.empty());
  ASSERT_TRUE(tester.lastMeasurement());
  EXPECT_EQ(tester.lastMeasurement()->toString(), "measured 1500 via computed (rudp, low, 0 probes, 0 ms)");

  lane = MtuLaneScope{"wifi|?|direct", "udp"};
  const auto udp = runFor(io, tester.run(), 1s);
  EXPECT_EQ(udp.mtu, 1418);
  // The engine answers as before, but on the udp lane the value is reduced to an upper bound. The
  // stream lane below keeps high confidence.
  EXPECT_EQ(tester.lastMeasurement()->confidence, PathMtuConfidence::low);
  EXPECT_EQ(tester.lastMeasurement()->note, "upper bound: UDP acceleration not probed (stream only)");

  lane = MtuLaneScope{"wifi|?|direct", "stream"};
  runFor(io, tester.run(), 1s);
  EXPECT_EQ(tester.lastMeasurement()->confidence, PathMtuConfidence::high);
}

TEST_F(PathMtuDiscoveryTest, TesterCheckAsksBothTargetsTwice) {
  EnginePath path;
  path.targets[kResolver] = upTo(1400);
  PathMtuTester tester([&] { return path.probe(); }, false, nullptr);
  EXPECT_EQ(runFor(io, tester.check(1400), 1s), MtuProbeOutcome::ok);
  // The gateway gives no answer and the resolver passes. One pass among the two targets is enough,
  // so no second round follows.
  EXPECT_EQ(path.asked.size(), 2u);
  path.asked.clear();
  EXPECT_EQ(runFor(io, tester.check(1450), 1s), MtuProbeOutcome::tooBigPath);
  // With no pass, both targets are asked in both rounds: 2 * 2 = 4.
  EXPECT_EQ(path.asked.size(), 4u);

  EnginePath cannot;
  cannot.targets["gateway"] = {1500, MtuProbeOutcome::tooBigPath, std::nullopt, false, std::nullopt, true};
  // The gateway gives no reason, so the text has to come from the resolver's answer. When both
  // cannot probe, one round of 2 probes settles it.
  cannot.targets[kResolver] = {1500, MtuProbeOutcome::tooBigPath, std::nullopt, false, "no route", true};
  PathMtuTester refusing([&] { return cannot.probe(); }, false, nullptr);
  EXPECT_EQ(runFor(io, refusing.check(1400), 1s), MtuProbeOutcome::unsupported);
  ASSERT_TRUE(refusing.lastMeasurement());
  EXPECT_EQ(refusing.lastMeasurement()->toString(),
            "not measured, engine cannot probe: no route (2 probes, 0 ms)");

  EnginePath local;
  local.targets["gateway"] = upTo(1300, MtuProbeOutcome::tooBigLocal);
  PathMtuTester localTester([&] { return local.probe(); }, false, nullptr);
  // The local refusal at the gateway outranks the silence of the resolver.
  EXPECT_EQ(runFor(io, localTester.check(1400), 1s), MtuProbeOutcome::tooBigLocal);
}

TEST(ProbeAnswerParse, EngineAnswers) {
  auto parse = [](const char* json) { return ProbeAnswer::parse(boost::json::parse(json)); };
  const auto bare = parse(R"("too_big_path")");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->outcome, MtuProbeOutcome::tooBigPath);
  EXPECT_EQ(bare->carrier, std::nullopt);
  // An object without an outcome gives no answer at all, whereas a carrier of the wrong type
  // throws, as the last check shows.
  EXPECT_EQ(parse(R"({"carrier":"udp"})"), std::nullopt);
  // The string "true" is not the JSON boolean, so it does not count as a set DF bit.
  EXPECT_FALSE(parse(R"({"outcome":"ok","outerDf":"true"})")->outerDf);
  EXPECT_TRUE(parse(R"({"outcome":"ok","outerDf":true})")->outerDf);
  EXPECT_THROW(parse(R"({"outcome":"ok","carrier":5})"), ProbeAnswerFormatError);
}

}  // namespace
}  // namespace qb
