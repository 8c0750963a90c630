// The pre-connect MTU seed and its path probe, the MTU the tuning settles
// with its ceilings, the connection probe and the size seeds.

#include <gtest/gtest.h>

#include "app/tests/connection/tuning_fixture.hpp"
#include "qb_core/mtu/probe_outcome.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// Runs the tuning part of the controller on scripted deps: a pick and a fingerprint go in, and the
// tests read back the seed or MTU choice, the payloads the path probe sent, the network's stored
// flags and the log lines. The two helpers build a controller on first use and keep using it while
// one exists, so a test changes settings and deps before its first call. Cases in a loop call
// prepare() again, because the line counts and the recorded payloads must start from nothing each
// time.
class MtuSeedTest : public TuningTest {
 public:
  // The seed of one launch of `pick`.
  std::optional<int> seedOf(const PortPick& pick, std::optional<ProxyConfig> proxy = {}) {
    auto& c = tuning ? *tuning : makeTuning();
    // An empty result covers two outcomes: no task at all, or a task that finished without a seed.
    // Tests that care which one happened also look at the recorded payloads or the log.
    auto task = partsOf(c).tuning.mtuSeed(pick, proxy, pending(fingerprint()));
    if (!task) return std::nullopt;
    return run(task->wait());
  }
  MtuChoice withMtu(TuningProfile profile, const CapabilitySet& caps, bool automatic,
                    std::optional<int> seed = std::nullopt, std::optional<AppSettings> lanes = std::nullopt) {
    auto& c = tuning ? *tuning : makeTuning();
    std::optional<rt::SharedTask<std::optional<int>>> pendingSeed;
    // Without a seed no task is passed at all, which is a different input from a task that yields
    // nothing. The value is a coroutine parameter, so it lives in the coroutine frame and does not
    // depend on the local lambda.
    if (seed) {
      auto make = [](std::optional<int> v) -> boost::asio::awaitable<std::optional<int>> { co_return v; };
      pendingSeed = rt::SharedTask<std::optional<int>>::start(io.get_executor(), make(seed));
    }
    const std::vector<DiagnosticsEntry> history;
    WithMtuInput in{profile, fingerprint(), history, caps, pendingSeed, automatic, true, lanes, false};
    return run(partsOf(c).tuning.withMtu(std::move(in)));
  }
};

// Each pick differs from a working direct pick in what rules the probe out, and the 1500 path
// would answer if asked. The empty payload list is what shows that no probe went out, since a
// missing seed alone could also follow a failed one.
TEST_F(MtuSeedTest, NoSeedAndNoProbeWithoutADirectDialOfAnAddressOrWithAVerifiedMaximum) {
  PortPick named = directPick();
  named.winner->endpoint.dial = "vpn1.example";
  named.winner->endpoint.kind = EndpointKind::directName;
  PortPick relay = directPick();
  relay.winner->endpoint.kind = EndpointKind::relay;
  PortPick cdn = directPick();
  cdn.lane = "cdn";
  const std::pair<const char*, PortPick> cases[] = {
      {"named dial", named}, {"relay", relay}, {"cdn lane", cdn}, {"no winner", PortPick{}}};
  for (const auto& [label, pick] : cases) {
    prepare();
    pathOf(1500);
    EXPECT_FALSE(seedOf(pick)) << label;
    EXPECT_TRUE(payloads->empty()) << label;
  }
  prepare();
  pathOf(1500);
  EXPECT_FALSE(seedOf(directPick(), ProxyConfig("proxy.example", 3128)));
  EXPECT_TRUE(payloads->empty());

  prepare();
  pathOf(1500);
  // The pick is direct again here, so only the maximum verified an hour ago can be what stops the
  // seed.
  flags().maxMtu = 1420;
  flags().maxMtuVerifiedAt = kNow - 1h;
  EXPECT_FALSE(seedOf(directPick()));
  EXPECT_TRUE(payloads->empty());
}

// The seed is the remembered path less 93, but not below 1280: 1500 gives 1407, 1492 gives 1399,
// and 1350 would give 1257 and is raised to 1280. A path outside the accepted range is dropped
// with a log line rather than clamped, and does not start a probe either.
TEST_F(MtuSeedTest, ARememberedPathGivesItsSeedWithoutAProbe) {
  struct Case {
    int path;
    std::optional<int> seed;
    bool outOfRange;
  };
  // 550 and 9000: hand-edited memory (the reader keeps 500..1500 only, the
  // memory in the app may hold anything).
  for (const Case& c : {Case{1500, 1407, false}, Case{1350, 1280, false}, Case{1492, 1399, false},
                        Case{550, std::nullopt, true}, Case{9000, std::nullopt, true}}) {
    prepare();
    pathOf(1500);
    flags().pathToServerMtu = c.path;
    flags().pathToServerMtuAt = kNow - 1h;
    EXPECT_EQ(seedOf(directPick()), c.seed) << c.path;
    EXPECT_TRUE(payloads->empty()) << c.path;
    EXPECT_EQ(linesStartingWith("mtu: no seed (remembered path MTU ").size(), c.outOfRange ? 1u : 0u)
        << c.path;
  }
}

TEST_F(MtuSeedTest, TheProbeSendsPayloadsOfThePacketSizesAndSeedsFromTheLargestThatPassed) {
  pathOf(1480);  // a link MTU of 1480: 1472 is the largest size that fits
  // Sizes 1400 and 1472 pass on a 1480 link while 1492 and 1500 do not, so the seed is 1472 - 93 =
  // 1379.
  EXPECT_EQ(seedOf(directPick()), 1472 - 93);
  std::vector<int> sent = *payloads;
  // Sorted because the order in which the sizes are sent is not part of what is checked. Each
  // payload is 28 bytes smaller than the packet size it tests.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<int>{1400 - 28, 1472 - 28, 1492 - 28, 1500 - 28}));
  EXPECT_EQ(linesStartingWith("mtu: path to buc-1: "), std::vector<std::string>{"mtu: path to buc-1: 1472"});
  ASSERT_TRUE(flags().pathToServerMtu);
  // The packet size that passed is remembered, not the link's 1480 and not the seed 1379, so a
  // later launch derives its seed from it again.
  EXPECT_EQ(*flags().pathToServerMtu, 1472);
  EXPECT_EQ(flags().pathToServerMtuAt, kNow);
}

TEST_F(MtuSeedTest, AProbeThatCannotRunOrGetsNoAnswerLogsWhyAndGivesNoSeed) {
  struct Case {
    const char* label;
    std::function<MtuProbeOutcome(int)> answer;
    std::string line;
  };
  const Case cases[] = {
      {"refused",
       [](int) -> MtuProbeOutcome { throw MtuProbeUnsupported("ping_group_range excludes this group"); },
       "mtu: path to buc-1: cannot probe (<ping_group_range excludes this group>)"},
      {"silent", [](int) { return MtuProbeOutcome::tooBigPath; }, "mtu: path to buc-1: no answer"},
  };
  for (const Case& c : cases) {
    prepare();
    auto answer = c.answer;
    // The coroutine reads the answer from the closure, so the stored sender has to outlive each
    // call. A throwing answer throws inside the coroutine and reaches whoever awaits it.
    deps.tuning.mtuSeedSender =
        [answer](int payload, std::optional<std::string>) -> boost::asio::awaitable<MtuProbeOutcome> {
      co_return answer(payload);
    };
    EXPECT_FALSE(seedOf(directPick())) << c.label;
    EXPECT_EQ(linesStartingWith("mtu: path to buc-1: "), std::vector<std::string>{c.line}) << c.label;
    // A failed probe must leave the memory unset, otherwise later launches would take the failure
    // for a measured path.
    EXPECT_FALSE(flags().pathToServerMtu) << c.label;
  }
  prepare();
  deps.tuning.mtuSeedSender.reset();
  EXPECT_FALSE(seedOf(directPick()));
  EXPECT_EQ(linesStartingWith("mtu: no pre-connect path probe on this platform").size(), 1u);
}

// The verified 1500 would raise the request above the profile's 1400, but UDP acceleration caps it
// at 1407, which is 1500 - 93. The log therefore names 1407 as the request and as the ceiling.
TEST_F(MtuSeedTest, TheUdpCeilingCapsAnAutomaticRequestAndSaysSo) {
  const CapabilitySet caps{"mtu", "udpAcceleration"};
  flags().maxMtu = 1500;
  flags().maxMtuVerifiedAt = kNow - 1h;
  const TuningProfile udp = TuningProfile{}.copyWith({.udpAcceleration = true, .mtu = 1400});
  const MtuChoice capped = withMtu(udp, caps, true);
  EXPECT_EQ(capped.profile.mtu, 1407);
  EXPECT_EQ(capped.udpCeiling, 1407);
  EXPECT_EQ(linesStartingWith("mtu: request "),
            std::vector<std::string>{"mtu: request 1407 instead of 1400 (UDP ceiling 1407)"});

  // Without acceleration nothing caps the verified 1500.
  prepare();
  flags().maxMtu = 1500;
  flags().maxMtuVerifiedAt = kNow - 1h;
  const MtuChoice plain = withMtu(udp.copyWith({.udpAcceleration = false}), caps, true);
  EXPECT_EQ(plain.profile.mtu, 1500);
  EXPECT_FALSE(plain.udpCeiling);
}

TEST_F(MtuSeedTest, ASeedIsRequestedAndVerifiedAfterConnecting) {
  // Acceleration is off so that no UDP ceiling takes part and the seed alone replaces the default
  // 1400. A seed is only an estimate from the path, hence the verify flag.
  const MtuChoice seeded = withMtu(TuningProfile{}.copyWith({.udpAcceleration = false}), {"mtu"}, true, 1379);
  EXPECT_EQ(seeded.profile.mtu, 1379);
  EXPECT_TRUE(seeded.verify);
  EXPECT_FALSE(seeded.trial);
  EXPECT_EQ(linesStartingWith("mtu: request "),
            std::vector<std::string>{"mtu: request 1379 instead of 1400 (seed 1379)"});
}

// With udp at 1383, the 1363 for udp and icmp together comes from icmp, the smaller one. Adding
// tcp to dns removes the ceiling altogether, although dns alone gives 1341.
TEST_F(MtuSeedTest, ManualLaneCeilingsAreTheLeastOfTheChosenTransports) {
  const CapabilitySet caps{"restricted",          "transport.rudp.udp", "transport.rudp.dns",
                           "transport.rudp.icmp", "transportSelect",    "mtu"};
  struct Case {
    std::vector<std::string> transports;
    std::optional<int> ceiling;
  };
  for (const Case& c : {Case{{"dns"}, 1341}, Case{{"udp", "icmp"}, 1363}, Case{{"udp"}, 1383},
                        Case{{"tcp", "dns"}, std::nullopt}}) {
    prepare();
    saveSettings({.autoTuning = false, .manualTransports = c.transports});
    auto& ctl = makeTuning();
    const AppSettings s = settings->load();
    EXPECT_EQ(partsOf(ctl).tuning.rudpLaneCeiling(s, caps, std::nullopt), c.ceiling) << c.transports.front();
    // Manual mode never changes the MTU and says what Automatic would use.
    const MtuChoice manual = withMtu(s.manualProfile(), caps, false, std::nullopt, s);
    // The 1400 stays even where the ceiling is lower, such as 1341 for dns; the ceiling shows up
    // only in the log line.
    EXPECT_EQ(manual.profile.mtu, 1400);
    EXPECT_FALSE(manual.verify);
    const auto lines = linesStartingWith("mtu: manual ");
    ASSERT_EQ(lines.size(), 1u);
    if (c.ceiling) {
      EXPECT_EQ(lines[0], "mtu: manual 1400 applied as set (Automatic would use " +
                              std::to_string(*c.ceiling) + ": UDP path budget)");
    } else {
      EXPECT_EQ(lines[0], "mtu: manual 1400 applied as set");
    }
  }
}

TEST_F(MtuSeedTest, WithoutTheMtuCapabilityTheSeedIsNotAwaited) {
  auto& c = makeTuning();
  // A seed that takes a day to arrive: if withMtu waited for it, the loop clock could not read the
  // same before and after the call.
  auto never = []() -> boost::asio::awaitable<std::optional<int>> {
    co_await rt::sleepFor(std::chrono::hours(24));
    co_return 1300;
  };
  auto seed = rt::SharedTask<std::optional<int>>::start(io.get_executor(), never());
  const std::vector<DiagnosticsEntry> history;
  const CapabilitySet caps{"maxConnections"};
  WithMtuInput in{TuningProfile{}, fingerprint(), history, caps, seed, true, true, std::nullopt, false};
  const auto started = rt::LoopClock::now();
  const MtuChoice choice = run(partsOf(c).tuning.withMtu(std::move(in)));
  EXPECT_EQ(rt::LoopClock::now(), started);
  // An untouched profile also shows that the 1300 was not used.
  EXPECT_EQ(choice.profile, TuningProfile{});
  EXPECT_FALSE(choice.verify);
  EXPECT_FALSE(choice.udpCeiling);
}

TEST_F(MtuSeedTest, TheConnectionProbeIsReusedPerNetworkAndSkipsTheCdnLane) {
  auto& c = makeTuning();
  PortPick cdn = directPick();
  cdn.viaCdn = true;
  // Unlike mtuSeed, connectionProbe hands back a task even when there is nothing to probe, and
  // that task yields an empty result that is not fresh.
  const ConnectionProbe none =
      run(partsOf(c).tuning.connectionProbe(cdn, std::nullopt, pending(fingerprint()))->wait());
  EXPECT_FALSE(none.fresh);
  EXPECT_FALSE(none.result);
  EXPECT_FALSE(
      run(partsOf(c).tuning.connectionProbe(PortPick{}, std::nullopt, pending(fingerprint()))->wait())
          .result);
  EXPECT_EQ(*probes, 0);

  const ConnectionProbe fresh =
      run(partsOf(c).tuning.connectionProbe(directPick(), std::nullopt, pending(fingerprint()))->wait());
  EXPECT_TRUE(fresh.fresh);
  ASSERT_TRUE(fresh.result);
  EXPECT_EQ(fresh.result->attempted(), 8);

  // Two stored probes of the same time: the later record wins.
  for (int attempted : {3, 5}) {
    DiagnosticsEntry e;
    // The number serves as both the age in hours and the attempted count, so the count tells which
    // record was reused. The 3-hour record is stored first and still wins over the 5-hour one: the
    // record's time decides, not the order of storing.
    e.time = kNow - std::chrono::hours(attempted);
    e.fingerprint = fingerprint();
    e.probe = ConnectionProbeResult(attempted, {});
    deps.diagnostics->upsert(e);
  }
  const ConnectionProbe reused =
      run(partsOf(c).tuning.connectionProbe(directPick(), std::nullopt, pending(fingerprint()))->wait());
  EXPECT_FALSE(reused.fresh);
  ASSERT_TRUE(reused.result);
  EXPECT_EQ(reused.result->attempted(), 3) << "the newest record of the network";
  // Still one run in total, so the second direct pick was answered from the stored records.
  EXPECT_EQ(*probes, 1);
}

TEST_F(MtuSeedTest, SizeSeedsNeedTheCapabilityTheGateAndAPublicPrefix) {
  // Tells an offered but empty set from no set: a missing capability or a closed gate gives
  // nullopt, while an unknown public prefix gives a set with no seeds. The helper is false for
  // nullopt.
  auto emptySeeds = [](const std::optional<SizeSeeds>& seeds) { return seeds && seeds->empty(); };
  deps.tuning.negotiatedSizesGate = true;
  auto& open = makeTuning();
  EXPECT_FALSE(partsOf(open).tuning.sizeSeedsFor({"mtu"}, fingerprint(), "buc-1"));
  EXPECT_TRUE(
      emptySeeds(partsOf(open).tuning.sizeSeedsFor({"negotiatedSizes"}, fingerprint(std::nullopt), "buc-1")));
  EXPECT_TRUE(partsOf(open).tuning.sizeSeedsFor({"negotiatedSizes"}, fingerprint(), "buc-1").has_value());

  // A closed gate (the unavailable engine) gives none.
  deps.tuning.negotiatedSizesGate = false;
  auto& closed = makeTuning();
  EXPECT_FALSE(partsOf(closed).tuning.sizeSeedsFor({"negotiatedSizes"}, fingerprint(), "buc-1"));

  // Hand-edited seeds read as none, without a failure.
  prefs->set("sizeSeeds", std::string(R"({"x": [1, "up"], "y": 3)"));
  deps.tuning.negotiatedSizesGate = true;
  // The store is built anew after the broken text is written, and the controller after the store,
  // so that the lookup meets this text. Its closing brace is missing, so it does not parse as
  // JSON.
  deps.sizeSeeds = std::make_shared<SizeSeedStore>(prefs, deps.now);
  auto& edited = makeTuning();
  EXPECT_TRUE(emptySeeds(partsOf(edited).tuning.sizeSeedsFor({"negotiatedSizes"}, fingerprint(), "buc-1")));
}

}  // namespace
}  // namespace qb::app::testing
