// The tuning side's providers as the app wires them, over the helper engine
// (a stand-in serves its socket in this process) and the unavailable engine.

#include "app/connection/tuning_providers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "app/connection/connection_deps.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using helper::IpcRequest;
using helper::IpcResponse;
namespace bj = boost::json;

constexpr const char* kNetDigest = "0123456789abcdef0123456789abcdef";
constexpr const char* kRouteDigest = "fedcba9876543210fedcba9876543210";

// An echo link that answers as the test says and notes each echo.
class ScriptedEchoLink : public DfEchoLink {
 public:
  ScriptedEchoLink(std::vector<std::string>& calls, EchoResult answer) : _calls(calls), _answer(answer) {}
  boost::asio::awaitable<EchoResult> echo(std::string, int payload, std::chrono::milliseconds) override {
    _calls.push_back("echo " + std::to_string(payload));
    co_return _answer;
  }

 private:
  // A reference to the fixture's list, so that echoes and helper probes appear in one sequence.
  // The list has to outlive the link.
  std::vector<std::string>& _calls;
  EchoResult _answer;
};

// Answers "capabilities" once with an empty set, then with the set.
class CapsEngine : public UnavailableVpnEngine {
 public:
  using UnavailableVpnEngine::UnavailableVpnEngine;
  boost::asio::awaitable<CapabilitySet> capabilities() override {
    ++calls;
    // The function is a coroutine, so the error reaches the caller when the answer is awaited, not
    // when the call is made.
    if (calls == 1 && throwsFirst) throw std::runtime_error("helper gone");
    if (calls <= 1) co_return CapabilitySet{};
    co_return answer;
  }
  CapabilitySet answer{"mtu", "endpoints"};
  bool throwsFirst = false;
  int calls = 0;
};

// Answers after a second of the loop clock.
class SlowCapsEngine : public UnavailableVpnEngine {
 public:
  using UnavailableVpnEngine::UnavailableVpnEngine;
  boost::asio::awaitable<CapabilitySet> capabilities() override {
    // The wait leaves time for a test to destroy the holder while its question is still open.
    co_await rt::sleepFor(1s);
    co_return CapabilitySet{"mtu"};
  }
};

// Failure messages print the kind as a number: 0 is the helper, 1 the unavailable engine, 2 the
// demo.
enum class EngineKind { helper, unavailable, demo };

class TuningProvidersTest : public ::testing::Test {
 protected:
  TuningProvidersTest() {
    BuildSettings s = BuildSettings::shipped();
    // One known resolver gives the MTU tester a host list that a test can compare exactly. The
    // override is in place before a test builds its providers.
    s.publicResolvers = {"192.0.2.53"};
    sandbox.emplace(s);
  }
  ~TuningProvidersTest() override {
    for (auto& e : helpers) qb::testing::runFor(io, e->dispose(), 5s, real);
  }

  // The helper's answers: "mtuProbe" by `helperProbe` (none: refused as
  // unsupported), the renegotiation, the capabilities and the digests.
  std::optional<IpcResponse> answer(const IpcRequest& r) {
    const auto mode = json::readString(json::get(r.params, "mode"));
    // "mtuProbe" serves two requests. The renegotiation has to be picked out first, or it would be
    // noted as a size probe and answered with a plain string in place of an object.
    if (r.method == "mtuProbe" && mode == "renegotiate")
      return HelperStandIn::result(r, bj::parse(R"({"outcome":"ok","carrier":"udp","outerDf":true})"));
    if (r.method == "mtuProbe") {
      // Noted before the refusal below, so that a refused probe is still seen in the list. A size
      // that is missing or outside the range is noted as 0.
      calls.push_back("helper " +
                      std::to_string(json::readInt(json::get(r.params, "size"), 0, 70000).value_or(0)));
      if (!helperProbe) return HelperStandIn::refusal(r, "unsupported");
      return HelperStandIn::result(r, bj::string(*helperProbe));
    }
    if (r.method == "capabilities") return HelperStandIn::result(r, capabilities);
    if (r.method == "evidenceDigests")
      return HelperStandIn::result(r, bj::object{{"routeDigest", routeDigest}});
    if (r.method == "networkDigest")
      return HelperStandIn::result(r, bj::object{{"networkDigest", kNetDigest}});
    // Any other request succeeds, so the engine can make calls that these tests do not look at.
    return HelperStandIn::result(r, true);
  }

  std::shared_ptr<VpnEngine> engineOf(EngineKind kind) {
    if (kind == EngineKind::unavailable) return std::make_shared<UnavailableVpnEngine>(io.get_executor());
    if (kind == EngineKind::demo) return std::make_shared<FakeVpnEngine>(io.get_executor());
    if (!standIn) standIn.emplace(io, path, [this](const IpcRequest& r) { return answer(r); });
    auto engine = std::make_shared<helper::HelperVpnEngine>(
        io.get_executor(), [p = path] { return helper::HelperClient::connect(p, ::geteuid()); });
    helpers.push_back(engine);
    return engine;
  }

  TuningProviders providers(const std::shared_ptr<VpnEngine>& engine, EchoResult echo = EchoResult{}) {
    // Kept in the fixture so that a test can dispose the link itself. Each call replaces the link
    // of the call before.
    link = autoHostLinkProvider(engine, [p = path](std::optional<std::string>) {
      return helper::HelperClient::connect(p, ::geteuid());
    });
    return linuxTuningProviders(io.get_executor(), engine, link, {},
                                {false, std::make_shared<ScriptedEchoLink>(calls, echo)});
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 30s, real);
  }

  // Declared first, so the manual clock is in force before the loop is made and is the last to go.
  rt::ManualClock::Scope manual;
  std::optional<BuildSettingsOverride> sandbox;
  boost::asio::io_context io;
  // The helper's answers come over a real socket, which moving the manual clock does not bring any
  // closer, so each run gets this allowance of real time.
  qb::testing::RunOptions real{.realIdleGrace = 20ms};
  qb::testing::TempDir dir{"qb-tuning-providers"};
  std::string path = dir.path() + "/helper.sock";
  std::optional<HelperStandIn> standIn;
  std::vector<std::shared_ptr<helper::HelperVpnEngine>> helpers;
  std::shared_ptr<AutoHostLink> link;
  // Empty means that the helper refuses size probes as unsupported.
  std::optional<std::string> helperProbe = "ok";
  // The default announces both abilities. A test of the digests puts its own value here, even one
  // that is not a list.
  bj::value capabilities = bj::array{"mtu", "autoEvidenceDigests"};
  std::string routeDigest = kRouteDigest;
  std::vector<std::string> calls;
};

TEST_F(TuningProvidersTest, TheEngineDecidesTheSizeGateTheExperimentsTheDigestsAndTheRenegotiation) {
  struct Case {
    EngineKind engine;
    bool sizes;
    bool experiments;
    bool digests;
    ProbeAnswer renegotiated;
  } cases[] = {
      {EngineKind::helper, true, true, true, ProbeAnswer{MtuProbeOutcome::ok, "udp", true, std::nullopt}},
      {EngineKind::unavailable, false, false, false,
       ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false,
                   "this engine does not negotiate sizes"}},
      {EngineKind::demo, false, false, false,
       ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false,
                   "this engine does not negotiate sizes"}},
  };
  for (const auto& c : cases) {
    const auto what = static_cast<int>(c.engine);
    auto t = providers(engineOf(c.engine));
    EXPECT_EQ(t.negotiatedSizesGate, c.sizes) << what;
    EXPECT_EQ(t.autoExperimentsEnabled, c.experiments) << what;
    // The provider is present for each engine, so the pointer says nothing. What tells them apart
    // is whether it is the kind that gives no digests.
    EXPECT_EQ(std::dynamic_pointer_cast<NoEvidenceDigests>(t.evidenceDigests) == nullptr, c.digests) << what;
    // With the helper this is the JSON object from answer() after reading: outcome ok, carrier
    // udp, outer DF set. The other two engines answer unsupported, with a reason and no carrier.
    EXPECT_EQ(run(t.sizeRenegotiate()), c.renegotiated) << what;
    // Not by the engine: this build's switches.
    EXPECT_EQ(t.mtuPlatform, "linux");
    EXPECT_TRUE(t.autoUdpStartsOn);
    EXPECT_TRUE(t.autoUdpAccelCandidate);
    EXPECT_FALSE(t.cpuStepUpWithoutMachineLoad);
    EXPECT_TRUE(t.inTunnelSpeedTestAvailable);
    EXPECT_EQ(t.autoTuner->udpStartsOn(), t.autoUdpStartsOn);
    // No value means that it is unknown whether the network is metered, which differs from a clear
    // no.
    EXPECT_FALSE(run(t.networkMetered()).has_value());
  }
}

TEST_F(TuningProvidersTest, TheMtuTesterTriesTheHelperThenTheEchoThenTheChannelAgainEachMeasurement) {
  const EchoResult reply{EchoOutcome::reply, std::nullopt};
  const auto gone = EchoResult::unavailable("ping_group_range excludes this user");
  struct Case {
    const char* what;
    EngineKind engine;
    std::optional<std::string> helperAnswer;
    EchoResult echo;
    MtuProbeOutcome outcome;
    // The helper is asked for the whole packet of 1400 bytes, the echo for its payload: 1400 - 28
    // header bytes = 1372. The "ok" given in the rows without a helper is not asked for.
    std::vector<std::string> calls;  // of one check of 1400
  } cases[] = {
      {"the helper answers", EngineKind::helper, "ok", reply, MtuProbeOutcome::ok, {"helper 1400"}},
      {"the helper refuses: the echo",
       EngineKind::helper,
       std::nullopt,
       reply,
       MtuProbeOutcome::ok,
       {"helper 1400", "echo 1372"}},
      {"neither: the channel has no handler",
       EngineKind::helper,
       std::nullopt,
       gone,
       MtuProbeOutcome::unsupported,
       {"helper 1400", "echo 1372"}},
      {"no helper: the echo first", EngineKind::unavailable, "ok", reply, MtuProbeOutcome::ok, {"echo 1372"}},
      {"no helper, no echo",
       EngineKind::unavailable,
       "ok",
       gone,
       MtuProbeOutcome::unsupported,
       {"echo 1372"}},
  };
  for (const auto& c : cases) {
    helperProbe = c.helperAnswer;
    auto t = providers(engineOf(c.engine), c.echo);
    auto* tester = dynamic_cast<SenderMtuTester*>(t.mtuTest.get());
    ASSERT_TRUE(tester) << c.what;
    // Two attempts are allowed, yet the lists show each sender asked once: an answer of
    // unsupported moves on to the next sender at once.
    EXPECT_EQ(tester->probe().attempts, 2) << c.what;
    EXPECT_EQ(tester->probe().hosts, std::vector<std::string>{"192.0.2.53"}) << c.what;
    calls.clear();
    EXPECT_EQ(run(t.mtuTest->check(1400)), c.outcome) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    // The next measurement starts again from the first sender.
    calls.clear();
    run(t.mtuTest->check(1400));
    // The same list again, the refused helper included: a sender found unsupported in one
    // measurement is tried anew in the next.
    EXPECT_EQ(calls, c.calls) << c.what << ", again";
  }
}

TEST_F(TuningProvidersTest, TheSeedSenderKeepsItsPositionForTheSetsLife) {
  auto t = providers(engineOf(EngineKind::helper), EchoResult::unavailable("no ICMP socket"));
  ASSERT_TRUE(t.mtuSeedSender);
  // Never the helper's probe: the seed is measured before any session.
  EXPECT_THROW(run((*t.mtuSeedSender)(1372, std::nullopt)), MtuProbeUnsupported);
  EXPECT_EQ(calls, std::vector<std::string>{"echo 1372"});
  // The echo that answered unsupported is not asked again.
  EXPECT_THROW(run((*t.mtuSeedSender)(1372, std::nullopt)), MtuProbeUnsupported);
  // The list was not cleared, so one entry after two calls means that the second call sent no
  // echo.
  EXPECT_EQ(calls, std::vector<std::string>{"echo 1372"});

  // A new set starts from its own first position, whatever the set before had learned. The seed
  // sender takes a payload, not a packet size, so 1472 reaches the echo unchanged.
  auto fine = providers(engineOf(EngineKind::unavailable), EchoResult{EchoOutcome::reply, std::nullopt});
  calls.clear();
  EXPECT_EQ(run((*fine.mtuSeedSender)(1472, "192.0.2.1")), MtuProbeOutcome::ok);
  EXPECT_EQ(calls, std::vector<std::string>{"echo 1472"});
}

TEST(TuningPlatforms, SendersAndPlatformsOfEachPlatform) {
  struct Case {
    std::string_view platform;
    bool store;
    std::size_t senders;
  } cases[] = {{"linux", false, 2}, {"windows", false, 2}, {"windows", true, 0},
               {"macos", false, 0}, {"android", false, 0}, {"ios", false, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(platformMtuSendersFor(c.platform, c.store).size(), c.senders) << c.platform << " " << c.store;
}

TEST(TuningSystemNetwork, OnlyAMapWithAFlagOrAKnownTransportIsRead) {
  using SN = SystemNetwork;
  struct Case {
    const char* answer;
    // A field of the wrong type is dropped on its own, so "metered":"yes" still leaves a readable
    // transport. With 1 for the flag and "Wifi" in the wrong case neither field can be read, and
    // the whole answer counts as none.
    std::optional<SN> read;
  } cases[] = {
      {R"({"metered":"yes","transport":"wifi"})", SN{std::nullopt, Transport::wifi}},
      {R"({"metered":true})", SN{true, std::nullopt}},
      {R"({"metered":false,"transport":"cellular"})", SN{false, Transport::cellular}},
      {R"({"transport":"ethernet","extra":1})", SN{std::nullopt, Transport::ethernet}},
      {R"({})", std::nullopt},
      {R"("metered")", std::nullopt},
      {R"([true,"wifi"])", std::nullopt},
      {R"({"metered":1,"transport":"Wifi"})", std::nullopt},
      {R"({"metered":null,"transport":"unknown"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemNetwork::fromAnswer(bj::parse(c.answer)), c.read) << c.answer;
}

TEST_F(TuningProvidersTest, ThroughputSizesAreSmallWhenMeteredOrCellularByInterfaceNames) {
  struct Case {
    std::vector<std::string> names;
    bool metered;
    // Bytes to move in each direction. The small pair applies when either sign is there: eth0 on a
    // metered network is small, and so is a modem with a tunnel beside it. Blanks around a name
    // are ignored, as in " wwan0 ".
    std::int64_t down, up;
  } cases[] = {
      {{"eth0"}, true, 8'000'000, 3'000'000},
      {{"eth0"}, false, 25'000'000, 10'000'000},
      {{"rmnet_data0", "tun0"}, false, 8'000'000, 3'000'000},
      {{" wwan0 "}, false, 8'000'000, 3'000'000},
      // Wi-Fi beside a modem is not a cellular network.
      {{"wlan0", "wwan0"}, false, 25'000'000, 10'000'000},
      {{}, false, 25'000'000, 10'000'000},
  };
  for (const auto& c : cases) {
    const bool small = c.metered || cellularByNames(c.names);
    auto test = sizedThroughputTest(io.get_executor(), SpeedEndpoint::libreSpeed("speed.example.net"), small);
    EXPECT_EQ(test.downloadBytes(), c.down) << c.names.size();
    EXPECT_EQ(test.uploadBytes(), c.up) << c.names.size();
  }
  // No test point for the server: the test does not measure.
  auto t = providers(engineOf(EngineKind::unavailable));
  ThroughputTestArgs args;
  // The registry is given but empty, so buc-1 has no test point in it. The result then carries an
  // error and zero bytes, not a measured speed of zero.
  args.registry = std::vector<ServerEndpoint>{};
  args.serverId = "buc-1";
  const auto result = run(t.throughputTest(args));
  EXPECT_EQ(result.errors, std::vector<std::string>{"noTestPoint"});
  EXPECT_EQ(result.bytesDown + result.bytesUp, 0);
}

TEST(TuningManualMtu, OnlyASetManualMtuIsGiven) {
  auto prefs = std::make_shared<MemoryPreferences>();
  auto store = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
  // Taken once, before any case saves its settings, so each call has to read the store afresh to
  // give the right answer.
  auto manualMtu = manualMtuOf(store);
  struct Case {
    bool set;
    int mtu;
    std::optional<int> given;
  } cases[] = {
      {false, 1300, std::nullopt}, {true, 1300, 1300}, {false, 1400, std::nullopt}, {true, 1400, 1400}};
  for (const auto& c : cases) {
    auto s = store->load();
    s.manualMtuSet = c.set;
    s.manualTuning.mtu = c.mtu;
    store->save(s);
    EXPECT_EQ(manualMtu(), c.given) << c.set << " " << c.mtu;
  }
  // The last case left 1400 set. An empty answer after the reset shows that the function does not
  // keep the store alive and copes with its end.
  store.reset();
  EXPECT_EQ(manualMtu(), std::nullopt);
}

TEST_F(TuningProvidersTest, OnlyANonEmptyCapabilitySetIsKept) {
  // An empty answer and a thrown error are to end alike: the caller gets an empty set and nothing
  // is kept.
  for (const bool throwsFirst : {false, true}) {
    auto engine = std::make_shared<CapsEngine>(io.get_executor());
    engine->throwsFirst = throwsFirst;
    EngineCapabilities caps(engine);
    // A failed first call is asked again, not served for the app's life.
    EXPECT_TRUE(run(caps.get()).empty()) << throwsFirst;
    EXPECT_FALSE(caps.kept());
    EXPECT_EQ(run(caps.get()), (CapabilitySet{"mtu", "endpoints"})) << throwsFirst;
    EXPECT_TRUE(caps.kept());
    // Once kept, the engine is not asked again.
    engine->answer = CapabilitySet{"qos"};
    EXPECT_EQ(run(caps.get()), (CapabilitySet{"mtu", "endpoints"})) << throwsFirst;
    EXPECT_EQ(engine->calls, 2) << throwsFirst;
  }
}

TEST_F(TuningProvidersTest, AHolderGoneBeforeTheAnswerIsNotWrittenTo) {
  auto holder = std::make_unique<EngineCapabilities>(std::make_shared<SlowCapsEngine>(io.get_executor()));
  auto getThenDrop = [&]() -> boost::asio::awaitable<CapabilitySet> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Started before the question, so that the holder goes at 100 ms while the engine still needs
    // until 1 s. The answer must then reach the caller without being stored in the destroyed
    // holder.
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          co_await rt::sleepFor(100ms);
          holder.reset();
        },
        boost::asio::detached);
    co_return co_await holder->get();
  };
  EXPECT_EQ(run(getThenDrop()), (CapabilitySet{"mtu"}));
  // Confirms that the holder was gone before the answer came, without which the test would prove
  // nothing.
  EXPECT_EQ(holder, nullptr);
}

TEST_F(TuningProvidersTest, TheHelpersDigestsOnlyWhenAnnouncedAndWellFormed) {
  NoEvidenceDigests none;
  const NetworkFingerprint fp{Transport::wifi, "203.0.113.0/24", false};
  EXPECT_FALSE(run(none.digests(fp, "", "", "buc-1")));

  struct Case {
    const char* what;
    bj::value capabilities;
    std::string routeDigest;
    // Both digests or none: the network digest is well formed in each row, yet a bad route digest
    // loses the pair. Well formed here means the full 32 hex digits in lower case.
    std::optional<EvidenceDigestPair> digests;
  } cases[] = {
      {"announced", bj::array{"autoEvidenceDigests"}, kRouteDigest,
       EvidenceDigestPair{kNetDigest, kRouteDigest}},
      {"not announced", bj::array{"mtu"}, kRouteDigest, std::nullopt},
      {"not a list", bj::value("autoEvidenceDigests"), kRouteDigest, std::nullopt},
      {"upper-case digest", bj::array{"autoEvidenceDigests"}, "FEDCBA9876543210FEDCBA9876543210",
       std::nullopt},
      {"short digest", bj::array{"autoEvidenceDigests"}, "fedcba", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set before the providers are built, because the answers are taken from these fields when the
    // requests arrive.
    capabilities = c.capabilities;
    routeDigest = c.routeDigest;
    auto t = providers(engineOf(EngineKind::helper));
    EXPECT_EQ(run(t.evidenceDigests->digests(fp, "", "", "buc-1")), c.digests) << c.what;
    // Closes this case's link while the fixture still points to it, as the next providers() call
    // replaces it.
    run(link->dispose());
  }
  // A disposed link gives none.
  auto t = providers(engineOf(EngineKind::helper));
  run(link->dispose());
  EXPECT_FALSE(run(t.evidenceDigests->digests(fp, "", "", "buc-1")));
}

TEST_F(TuningProvidersTest, TheBudgetWatchAndTheStopwatchRunOnTheLoopClock) {
  auto t = providers(engineOf(EngineKind::unavailable));
  auto elapsed = t.mtuBudgetWatch();
  auto watch = t.stopwatch();
  qb::testing::advance(io, 3s);
  // Each call starts a watch of its own. The first sees 3 s + 2 s = 5 s, this one the last 2 s.
  auto later = t.mtuBudgetWatch();
  qb::testing::advance(io, 2s);
  EXPECT_EQ(elapsed(), 5s);
  EXPECT_EQ(later(), 2s);
  EXPECT_EQ(watch.elapsedMs(), 5000);
  EXPECT_EQ(t.measureDelay, 1s);
  EXPECT_EQ(t.mtuBackgroundBudget, 10s);
  EXPECT_EQ(t.sessionRttInterval, 60s);
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

TEST(TuningWiringOfTheSets, TheAppsSetAndTheDemoSetCarryTheProviders) {
  boost::asio::io_context io;
  auto prefs = std::make_shared<MemoryPreferences>();
  auto settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
  auto s = settings->load();
  s.manualMtuSet = false;
  s.manualTuning.mtu = 1300;
  settings->save(s);
  // The engine is the unavailable one, which is why the size gate and the experiments are expected
  // to be off although the other providers are all there.
  auto app = makeConnectionDeps(
      io.get_executor(), {settings, std::make_shared<UnavailableVpnEngine>(io.get_executor()), false, {}},
      std::make_shared<MemorySecureStore>(), nullptr, {});
  auto demo = demoConnectionDeps(io.get_executor());
  for (const ConnectionDeps* d : {&app, &demo}) {
    EXPECT_TRUE(d->tuning.autoTuner);
    EXPECT_TRUE(d->tuning.mtuTest);
    EXPECT_TRUE(d->tuning.mtuSeedSender);
    EXPECT_TRUE(d->tuning.engineCapabilities);
    EXPECT_FALSE(d->tuning.negotiatedSizesGate);
    EXPECT_FALSE(d->tuning.autoExperimentsEnabled);
    // The manual MTU is off (the demo set has no settings at all).
    EXPECT_EQ(d->tuning.manualMtu(), std::nullopt);
  }
  s.manualMtuSet = true;
  settings->save(s);
  // The setting was saved after the set was built, so the provider reads the shared store at each
  // call and does not hold the value it was wired with.
  EXPECT_EQ(app.tuning.manualMtu(), 1300);
}

}  // namespace
}  // namespace qb::app::testing
