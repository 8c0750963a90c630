#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::settle;

VpnStatus counters(std::int64_t in, std::int64_t out) {
  VpnStatus s = statusOf(VpnState::connected, "buc-1");
  s.bytesIn = in;
  s.bytesOut = out;
  s.sampledAt = VpnStatus::Time(std::chrono::milliseconds(1'767'225'600'000 + in));
  return s;
}

DiagnosticsEntry entryOn(std::string_view network) {
  DiagnosticsEntry e;
  e.time = MillisTime(std::chrono::milliseconds(1'767'225'600'000));
  e.fingerprint.transport = Transport::wifi;
  e.fingerprint.publicPrefix = std::string(network);
  return e;
}

SessionTuning wonBy(std::string serverId, bool viaProxy = false) {
  SessionTuning t;
  t.winner = Candidate{
      ServerEndpoint{std::move(serverId), "192.0.2.7", "buc-1.quillbarrow.net", EndpointKind::directIp}, 443};
  t.viaProxy = viaProxy;
  return t;
}

int engineLines(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind("engine: ", 0) == 0;
  return n;
}

// The day-band counts of a server over every network of the memory.
BandCounts bandsOf(const ConnectionController& ctl, const std::string& serverId) {
  BandCounts sum;
  for (const auto& [network, bands] : ctl.deps().endpointMemory->memory().bands()) {
    const BandCounts t = bands.totals(serverId);
    sum.ok += t.ok;
    sum.capacity += t.capacity;
    sum.fail += t.fail;
    sum.congested += t.congested;
  }
  return sum;
}

TEST_F(ControllerHarness, AStatusGoesThroughEveryStepAndAFirstConnectRunsOnce) {
  // The quick test of the after-connect work starts, then waits; no warm-up
  // holds the counters back; a stored account is checked through the tunnel.
  deps.tuning.measureDelay = 1h;
  deps.notes.trafficWarmup = 0ms;
  deps.credentials->save(Credentials{"alice", "pw"});
  auto* api = static_cast<UnreachableAccountApi*>(deps.accountApi.get());
  auto& ctl = make();
  auto session = launch();
  session->measure = true;
  view().planRun() = PlanRun{};
  rt::Completer<void> waiter;
  view().statusWaiters().push_back(waiter);
  VpnStatus first = counters(1000, 200);
  first.cpu = CpuSampleV1{};
  feed(first);
  EXPECT_TRUE(waiter.isCompleted());
  EXPECT_TRUE(view().statusWaiters().empty());
  EXPECT_TRUE(logged("engine: disconnected -> connected"));
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connected);
  EXPECT_FALSE(ctl.state().trafficWarmingUp);
  EXPECT_FALSE(ctl.state().mtuRetest);
  // The session end notes heard the session come up.
  EXPECT_EQ(view().sessionUpAt(), deps.now());
  // The status's CPU sample is kept.
  EXPECT_TRUE(partsOf(ctl).notes.cpuSample());
  // The first connect: the session, the intent, the day band, the
  // statistics, the setup readiness, the after-connect work.
  EXPECT_TRUE(session->connected);
  EXPECT_TRUE(partsOf(ctl).retries.lastConnectedAt());
  EXPECT_TRUE(view().connectedIntent());
  EXPECT_EQ(view().intentOrigin(), ConnectOrigin::manual);
  EXPECT_EQ(bandsOf(ctl, "buc-1").ok, 1);
  EXPECT_TRUE(session->rttSampler);
  EXPECT_TRUE(session->statsTimer);
  EXPECT_TRUE(session->setupClock);
  EXPECT_TRUE(ctl.state().testing) << "the quick test began";
  ASSERT_EQ(deps.diagnostics->state().size(), 1u);  // saved at the first connect
  EXPECT_EQ(deps.diagnostics->state()[0].serverId, "buc-1");
  // A change of state opens the account's refresh window; a connect checks
  // the account through the tunnel.
  EXPECT_TRUE(partsOf(ctl).accounts.refreshWindowRunning());
  EXPECT_TRUE(partsOf(ctl).accounts.protectedRefreshRunning());
  EXPECT_EQ(api->logins, 1);

  // Counters of the same session: no state change, no first connect again.
  for (int i = 2; i <= 4; ++i) feed(counters(1000 * i, 200 * i));
  EXPECT_EQ(engineLines(log->lines), 1);
  EXPECT_EQ(ctl.state().vpn.bytesIn, 4000);
  EXPECT_EQ(bandsOf(ctl, "buc-1").ok, 1);
  EXPECT_EQ(deps.diagnostics->state().size(), 1u);
  EXPECT_EQ(api->logins, 1);
  // Every connected status reaches the collector; the first sets its start.
  EXPECT_EQ(view().session()->stats.lastIn, 4000);
  EXPECT_EQ(view().session()->stats.lastOffsetUs, 3'000'000);
}

TEST_F(ControllerHarness, ARemoteDisconnectLatchesAndStopsTheEngineUnlessTheKillSwitchHolds) {
  deps.credentials->save(Credentials{"alice", "pw"});
  for (bool held : {true, false}) {
    log->lines.clear();
    auto& ctl = make();
    auto session = launch(wonBy("buc-1"), entryOn("198.51.100.0/24"));
    feed(statusOf(VpnState::connected, "buc-1"));
    ASSERT_TRUE(partsOf(ctl).accounts.protectedRefreshRunning());
    partsOf(ctl).routes.begin(ConnectMode::restricted, std::nullopt);
    view().publish({.busy = true, .offer = RestrictedOffer{}, .autoTestWait = AutoTestWait::powerSaving});
    partsOf(ctl).display.expect(VpnState::disconnecting);
    const auto generation = view().generation();
    VpnStatus gone = statusOf(VpnState::error, "buc-1", "remote_disconnect");
    gone.killSwitchHeld = held;
    gone.errorMessage = "taken over";
    feed(gone);
    settle(io);
    const auto& shown = ctl.state();
    EXPECT_EQ(shown.vpn.state, VpnState::error) << held;
    EXPECT_EQ(shown.vpn.errorCode, "remote_disconnect") << held;
    EXPECT_EQ(shown.vpn.killSwitchHeld, held);
    EXPECT_FALSE(shown.vpn.errorMessage);
    EXPECT_EQ(shown.error, ConnectError::remoteDisconnect);
    EXPECT_FALSE(shown.busy);
    EXPECT_FALSE(shown.offer);
    EXPECT_FALSE(shown.autoTestWait);
    EXPECT_EQ(view().generation(), generation + 1);
    EXPECT_FALSE(view().session());
    EXPECT_FALSE(view().attempt());
    EXPECT_FALSE(view().connectedIntent());
    EXPECT_FALSE(partsOf(ctl).display.expected());
    // The refresh through the tunnel stops, the session's statistics end,
    // the session's end is logged.
    EXPECT_FALSE(partsOf(ctl).accounts.protectedRefreshRunning());
    EXPECT_TRUE(session->statsEnded);
    EXPECT_FALSE(session->rttSampler);
    EXPECT_EQ(countLines("session end "), 1u) << held;
    EXPECT_FALSE(view().sessionUpAt());
    EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal) << "restricted mode ended";
    EXPECT_EQ(shown.mode, ConnectMode::normal);
    EXPECT_EQ(engine->disconnects, held ? 0 : 1);
    EXPECT_EQ(logged("remote disconnect: the kill switch holds the block"), held);

    // Latched: the session another client now owns does not show.
    const auto lines = log->lines.size();
    feed(statusOf(VpnState::connected, "buc-2"));
    EXPECT_EQ(ctl.state().vpn.state, VpnState::error);
    EXPECT_EQ(log->lines.size(), lines) << "nothing handled";
    EXPECT_FALSE(partsOf(ctl).accounts.refreshWindowRunning() &&
                 partsOf(ctl).accounts.protectedRefreshRunning());
    // A new connect of the user clears the latch; statuses count again.
    view().remoteDisconnected() = false;
    feed(statusOf(VpnState::connected, "buc-2"));
    EXPECT_EQ(ctl.state().vpn.state, VpnState::connected);
    engine->disconnects = 0;
  }
}

TEST_F(ControllerHarness, AFailedCleanupAfterARemoteDisconnectIsOnlyLogged) {
  auto& ctl = make();
  engine->disconnectFails = true;
  feed(statusOf(VpnState::error, std::nullopt, "remote_disconnect"));
  settle(io);
  EXPECT_TRUE(logged("remote disconnect cleanup failed (std::runtime_error)"));
  EXPECT_EQ(ctl.state().error, ConnectError::remoteDisconnect);
}

TEST_F(ControllerHarness, AnAuthFailureWaitsForASignInBesideTheConnect) {
  auto& ctl = make();
  rt::Completer<bool> signIn;
  partsOf(ctl).signIn.adoptPendingCheck(rt::SharedTask<bool>::start(io, signIn.wait()));
  launch();
  feed(statusOf(VpnState::error, "buc-1", "auth_failed"));
  settle(io);
  EXPECT_FALSE(view().session());
  const std::string handled = "engine error auth_failed classified";
  EXPECT_EQ(countLines(handled), 0u);
  signIn.complete(true);
  settle(io);
  EXPECT_EQ(countLines(handled), 1u);
  EXPECT_EQ(countLines("engine error "), 2u) << "only the held error";
  // A sign-in that has ended holds nothing back.
  launch();
  feed(statusOf(VpnState::error, "buc-1", "auth_failed"));
  EXPECT_EQ(countLines(handled), 2u);

  // Another error does not wait; nor does one without a sign-in in flight.
  rt::Completer<bool> second;
  partsOf(ctl).signIn.adoptPendingCheck(rt::SharedTask<bool>::start(io, second.wait()));
  launch();
  feed(statusOf(VpnState::error, "buc-1", "server_busy"));
  EXPECT_EQ(countLines("engine error server_busy classified"), 1u);
  // A controller torn down meanwhile handles nothing later.
  launch();
  feed(statusOf(VpnState::error, "buc-1", "auth_failed"));
  ctl.tearDown();
  const auto lines = log->lines.size();
  second.fail(std::make_exception_ptr(std::runtime_error("sign-in failed")));
  settle(io);
  EXPECT_EQ(log->lines.size(), lines);
}

TEST_F(ControllerHarness, AnAutomaticStartTheAppDidNotMakeShowsAsIdle) {
  struct Case {
    const char* what;
    bool session;
    bool busy;
    bool idle;
  } cases[] = {{"no session, not busy", false, false, true},
               {"a session of the app", true, false, false},
               {"a connect running", false, true, false}};
  for (const auto& c : cases) {
    auto& ctl = make();
    log->lines.clear();
    if (c.session) launch();
    if (c.busy) view().publish({.busy = true});
    VpnStatus refused = statusOf(VpnState::error, std::nullopt, "auth_failed");
    refused.errorMessage = "helper: no saved credentials for an automatic start";
    feed(refused);
    EXPECT_EQ(ctl.state().vpn.state, c.idle ? VpnState::disconnected : VpnState::error) << c.what;
    EXPECT_EQ(ctl.state().vpn.errorCode.has_value(), !c.idle) << c.what;
    EXPECT_EQ(logged("engine: auth_failed of a start the app did not make: idle"), c.idle) << c.what;
    EXPECT_EQ(engineLines(log->lines), 1) << c.what;  // the idle line, or the state line
  }
}

TEST_F(ControllerHarness, OnlyTheRaceWinnersServerRecordsAHandshake) {
  struct Case {
    const char* what;
    std::optional<std::string> reported;
    bool kept;
  } cases[] = {{"the winner's server", std::string("buc-1"), true},
               {"no server named", std::nullopt, true},
               {"another server", std::string("buc-2"), false}};
  const std::string network = "wifi|198.51.100.0/24|direct";
  for (const auto& c : cases) {
    deps.endpointMemory = std::make_shared<EndpointMemoryStore>(
        std::make_shared<MemoryPreferences>(), io.get_executor(), [] { return std::optional<int>(); });
    auto& ctl = make();
    auto session = launch(wonBy("buc-1"), entryOn("198.51.100.0/24"));
    qb::testing::advance(io, 1250ms);
    feed(statusOf(VpnState::connected, c.reported));
    EXPECT_EQ(session->handshakeKept, c.kept) << c.what;
    EXPECT_EQ(session->entry.handshakeMs.has_value(), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(session->entry.handshakeMs, 1250) << c.what;
    }
    const auto* stat = view().endpointMemory().memory().peek(network, session->winner->endpoint);
    EXPECT_EQ(stat != nullptr && stat->ok == 1, c.kept) << c.what;
    EXPECT_TRUE(view().endpointMemory().savePending()) << c.what;
    // The day band counts the reported server, else the winner's.
    EXPECT_EQ(bandsOf(ctl, c.reported.value_or("buc-1")).ok, 1) << c.what;
  }
}

class NoProxySources : public ProxySources {
 public:
  std::vector<ProxySource> stage1(const std::string&) const override { return {}; }
  std::vector<ProxySource> stage2() const override { return {}; }
};

// A proxy lane that has handed out a remembered proxy: it keeps it as the
// active one only when it hears that the session went through it.
std::shared_ptr<ProxyLane> laneThatHandedOutAProxy(boost::asio::io_context& io) {
  ProxyLaneDeps lane;
  lane.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
  lane.sources = std::make_shared<NoProxySources>();
  lane.store = std::make_shared<DiscoveredProxyStore>(std::make_shared<MemoryPreferences>());
  DiscoveredProxy stored;
  stored.fingerprint = "lane-net";
  stored.host = "198.51.100.7";
  stored.port = 3128;
  stored.scheme = "http";
  stored.auth = ProxyAuth::none;
  stored.source = "gnome";
  lane.store->upsert(stored);
  lane.clock = [] { return MillisTime{}; };
  lane.target = "https://vpn.test/";
  auto made = std::make_shared<ProxyLane>(std::move(lane));
  const ProxyRace wins = [](ProxyConfig) -> boost::asio::awaitable<RaceResult> {
    RaceResult r;
    r.winner = Candidate{};
    co_return r;
  };
  const auto result = qb::testing::runFor(io, made->run(true, "lane-net", wins), std::chrono::seconds(10));
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(made->active());
  return made;
}

TEST_F(ControllerHarness, AProxyFoundByTheSystemMarksTheNetworkAsNeedingOne) {
  struct Case {
    const char* what;
    bool viaProxy;
    std::optional<std::string> source;
    bool required;
  } cases[] = {{"a discovered proxy", true, std::string("gnome"), true},
               {"no source named", true, std::nullopt, true},
               {"the manual proxy", true, std::string("manual"), false},
               {"no proxy", false, std::nullopt, false}};
  for (const auto& c : cases) {
    deps.endpointMemory = std::make_shared<EndpointMemoryStore>(
        std::make_shared<MemoryPreferences>(), io.get_executor(), [] { return std::optional<int>(); });
    const auto lane = laneThatHandedOutAProxy(io);
    deps.route.proxyLane = lane;
    make();
    auto entry = entryOn("203.0.113.0/24");
    entry.proxySource = c.source;
    auto session = launch(wonBy("buc-1", c.viaProxy), entry);
    feed(statusOf(VpnState::connected, "buc-2"));  // no handshake: only the proxy writes
    const auto* flags = view().endpointMemory().memory().peekFlags("wifi|203.0.113.0/24|direct");
    EXPECT_EQ(flags && flags->proxyRequired, c.required) << c.what;
    // The lane is told whether the session went through a proxy it found.
    EXPECT_EQ(lane->state().value().active.has_value(), c.required) << c.what;
    deps.route.proxyLane = nullptr;
  }
}

TEST_F(ControllerHarness, AnEndedSessionLeavesTheTrackerAndItsSettings) {
  auto& ctl = make();
  auto session = launch();
  session->mode = ConnectMode::restricted;
  feed(statusOf(VpnState::connected, "buc-1"));
  EXPECT_TRUE(view().sessionSettings());
  view().publish(
      {.mode = ConnectMode::restricted, .laneNotes = SessionLaneNotes{.udpAccelNotStarted = true}});
  const auto records = deps.diagnostics->state().size();
  feed(statusOf(VpnState::disconnected, "buc-1"));
  EXPECT_FALSE(view().session());
  EXPECT_FALSE(view().sessionSettings());
  EXPECT_EQ(ctl.state().mode, ConnectMode::normal);
  EXPECT_TRUE(ctl.state().laneNotes.isEmpty());
  EXPECT_EQ(session->lastState, VpnState::disconnected);
  // Later statuses only move the view.
  feed(statusOf(VpnState::connected, "buc-1"));
  EXPECT_EQ(ctl.state().vpn.state, VpnState::connected);
  // No first connect: nothing recorded, no day band counted again.
  EXPECT_EQ(deps.diagnostics->state().size(), records);
  EXPECT_EQ(bandsOf(ctl, "buc-1").ok, 1);

  // An error hands the session to the error handling.
  launch();
  feed(statusOf(VpnState::error, "buc-1", "server_unreachable"));
  EXPECT_FALSE(view().session());
  EXPECT_EQ(ctl.state().vpn.errorCode, "server_unreachable");
  EXPECT_TRUE(logged("engine: connected -> error (server_unreachable)"));
}

// A host that still walks the plan it is asked about.
class WalkingLink : public AutoHostLink {
 public:
  boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override {
    ++asked;
    AutoHostIntent intent;
    intent.planId = planId;
    intent.active = true;
    co_return intent;
  }
  std::string planId;
  int asked = 0;
};

TEST_F(ControllerHarness, APlanSessionIgnoresOtherPlansAndAsksWhetherItsOwnEnded) {
  auto link = std::make_shared<WalkingLink>();
  link->planId = "11111111-1111-1111-1111-111111111111";
  deps.hostLink = link;
  make();
  auto session = launch();
  session->planId = "11111111-1111-1111-1111-111111111111";
  VpnStatus other = statusOf(VpnState::connected, "buc-1");
  other.autoEvent = AutoEvent{};
  other.autoEvent->envelope.planId = "22222222-2222-2222-2222-222222222222";
  feed(other);
  EXPECT_FALSE(session->connected);  // not tracked
  feed(statusOf(VpnState::error, "buc-1", "server_busy"));
  EXPECT_EQ(link->asked, 1);
  EXPECT_TRUE(view().session());  // the plan end check decides: the host still walks it
  EXPECT_EQ(countLines("engine error "), 0u);
  // A lost helper link never ends the plan session by itself.
  feed(statusOf(VpnState::error, "buc-1", "engine_missing"));
  EXPECT_EQ(link->asked, 1);
  EXPECT_EQ(countLines("engine error engine_missing classified"), 1u);
  EXPECT_FALSE(view().session());
}

TEST_F(ControllerHarness, TheTerminalStatusKeepsOnlyTheServerMessageAndHeldBlock) {
  VpnStatus s = counters(10, 20);
  s.errorMessage = "full";
  s.killSwitchHeld = true;
  s.killSwitchForced = true;
  s.needsReconnect = true;
  s.transport = "tcp";
  const auto t = terminalStatus(s, "server_busy");
  EXPECT_EQ(t.state, VpnState::error);
  EXPECT_EQ(t.serverId, "buc-1");
  EXPECT_EQ(t.errorMessage, "full");
  EXPECT_EQ(t.errorCode, "server_busy");
  EXPECT_TRUE(t.killSwitchHeld);
  EXPECT_FALSE(t.killSwitchForced);
  EXPECT_FALSE(t.needsReconnect);
  EXPECT_EQ(t.bytesIn, 0);
  EXPECT_FALSE(t.transport);
  EXPECT_FALSE(t.sampledAt);
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

TEST_F(ControllerHarness, OnLinuxALostSessionSchedulesNoStoreReconnect) {
  deps.loggedIn->set(true);
  for (auto end :
       {statusOf(VpnState::error, "buc-1", "server_unreachable"), statusOf(VpnState::disconnected)}) {
    auto& ctl = make();
    auto session = launch();
    feed(statusOf(VpnState::connected, "buc-1"));
    feed(statusOf(VpnState::reconnecting, "buc-1"));
    VpnStatus lost = end;
    lost.lastError = "the server went away";
    feed(lost);
    for (const auto& line : log->lines) EXPECT_NE(line.rfind("store:", 0), 0u) << line;
    EXPECT_EQ(ctl.state().vpn.state, end.state);  // no reconnecting overlay
    qb::testing::runFor(io, ctl.reconnect(), std::chrono::milliseconds(1));
  }
}

// A path every size passes; each ladder run counted.
class OpenPath : public MtuTester {
 public:
  boost::asio::awaitable<MtuProbeOutcome> check(int) override { co_return MtuProbeOutcome::ok; }
  boost::asio::awaitable<MtuProbeResult> run(int, int max) override {
    ++runs;
    co_return MtuProbeResult{max, false, 8, std::nullopt, false};
  }
  using MtuTester::run;
  int runs = 0;
};

// An Automatic session that measures its MTU again after each run of
// reconnecting (the first connect asked for no MTU work).
class ReconnectingSession : public ControllerHarness {
 protected:
  std::shared_ptr<Session> connectedSession(DiagnosticsEntry entry) {
    deps.tuning.mtuTest = path;
    deps.tuning.measureDelay = 0ms;
    deps.notes.trafficWarmup = 0ms;  // the counters count at once
    make();
    entry.automatic = true;
    auto session = launch({}, std::move(entry));
    feed(statusOf(VpnState::connected, "buc-1"));
    session->measureMtu = true;
    return session;
  }
  std::size_t remeasured() const { return countLines("mtu: measuring again after the engine reconnected"); }

  std::shared_ptr<OpenPath> path = std::make_shared<OpenPath>();
};

TEST_F(ReconnectingSession, EachRunOfReconnectingCountsOnceAndTheThirdAddsOneError) {
  auto session = connectedSession(entryOn("198.51.100.0/24"));
  auto& ctl = *controller;
  const VpnState runs[] = {VpnState::reconnecting, VpnState::reconnecting, VpnState::connected,
                           VpnState::reconnecting, VpnState::connected,    VpnState::reconnecting,
                           VpnState::reconnecting, VpnState::reconnecting, VpnState::connected};
  for (auto state : runs) {
    VpnStatus s = statusOf(state, "buc-1");
    if (state == VpnState::reconnecting) s.endCause = SessionEndCause::keepaliveTimeout;
    feed(s);
    // Each reconnecting status breaks the counters: the next is a new baseline.
    EXPECT_EQ(session->stats.lastOffsetUs.has_value(), state == VpnState::connected);
    // Past the gap between two measurements of the network.
    if (state == VpnState::connected) wait(61s);
  }
  EXPECT_EQ(session->entry.reconnects, 3);
  EXPECT_EQ(session->entry.errors, (std::vector<std::string>{"reconnects"}));
  EXPECT_EQ(session->entry.reconnectCauses, (std::vector<std::string>{"keepalive_timeout"}));
  // Saved at each new run; the history holds the last count.
  EXPECT_EQ(deps.diagnostics->state().at(0).reconnects, 3);
  // Each connected after a run of reconnecting runs the after-reconnect step
  // once (the MTU measured again); nothing of the first connect runs again.
  EXPECT_EQ(remeasured(), 3u);
  EXPECT_EQ(path->runs, 3);
  EXPECT_EQ(bandsOf(ctl, "buc-1").ok, 1);
  EXPECT_EQ(deps.diagnostics->state().size(), 1u);
}

// The re-decision on a new network comes first; only when it does not act
// does the MTU step follow.
TEST_F(ReconnectingSession, AnAutomaticSessionRedecidesAfterAReconnectBeforeItsMtuStep) {
  for (bool acts : {false, true}) {
    log->lines.clear();
    auto names = std::make_shared<std::string>("wlp2s0");
    deps.fingerprints.interfaceSet = [names]() -> boost::asio::awaitable<std::string> { co_return *names; };
    auto session = connectedSession(DiagnosticsEntry{});
    session->planId = "plan-1";
    session->planInput = true;
    session->networkKey = PlanNetworkKey{std::nullopt, Transport::wifi, std::nullopt};
    feed(statusOf(VpnState::reconnecting, "buc-1"));
    // A cable now: the re-decision acts.
    if (acts) *names = "enp3s0";
    feed(statusOf(VpnState::connected, "buc-1"));
    wait(1s);
    EXPECT_EQ(countLines("auto plan plan-1: the network changed during the session"), acts ? 1u : 0u) << acts;
    EXPECT_EQ(remeasured(), acts ? 0u : 1u) << acts;
  }
}

}  // namespace
}  // namespace qb::app::testing
