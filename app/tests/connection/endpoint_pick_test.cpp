// The endpoint pick over a scripted connect function on the manual clock:
// what wins, on which port, what the memory learns, and when the race is
// warm, short or swapped.

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/proxy/discovered_proxies.hpp"
#include "qb_core/proxy/proxy_sources.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using PickAnswer = qb::testing::ScriptedConnect::Answer;

class EndpointPickTest : public ControllerHarness {
 protected:
  EndpointPickTest() {
    net.scriptOthers(PickAnswer::never);
    make();
  }

  ConnectionController& ctl() { return *controller; }
  EndpointMemory& memory() { return view().endpointMemory().memory(); }

  static AppSettings ports(std::vector<int> manual) {
    AppSettings s;
    s.autoTuning = false;
    s.manualPorts = std::move(manual);
    return s;
  }
  std::vector<Candidate> ranked(int port = 443) {
    return partsOf(ctl()).pick.rankedDirect(ServerChoice::automatic, kNet, port, deps.now(), std::nullopt,
                                            memory());
  }
  PortPick pick(const AppSettings& settings = AppSettings{}, RouteSet skip = {}) {
    log->lines.clear();
    return qb::testing::runFor(
        io,
        partsOf(ctl()).pick.pick(settings, std::nullopt,
                                 partsOf(ctl()).fingerprintCache.fingerprint(std::nullopt), std::move(skip)),
        10min);
  }
  bool logStarts(std::string_view prefix) const {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  static constexpr const char* kNet = "unknown|?|direct";
};

TEST_F(EndpointPickTest, TheFirstToAnswerOnTheFirstPortWins) {
  const auto list = ranked();
  ASSERT_GE(list.size(), 3u);
  net.script(list[1].endpoint.dial, 443, PickAnswer::connect, 400ms);
  net.script(list[2].endpoint.dial, 443, PickAnswer::refuse, 10ms);
  const PortPick p = pick(ports({443, 80, 8080}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.winner->endpoint, list[1].endpoint);
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.ports, (std::vector<int>{443, 80, 8080}));
  EXPECT_EQ(p.tcpTime, RaceDuration(400ms)) << "its own connect time, not the race's";
  EXPECT_TRUE(p.portProbes.empty());
  EXPECT_EQ(p.lane, "direct");
  EXPECT_EQ(p.candidates.front(), *p.winner);
  EXPECT_EQ(std::count(p.candidates.begin(), p.candidates.end(), *p.winner), 1);
  // Every server of the registry is there; the one that answered with its time.
  for (const auto& id : serverIdsOf(partsOf(ctl()).pick.registry()))
    ASSERT_TRUE(p.latencies.contains(id)) << id;
  EXPECT_EQ(p.latencies.at(list[1].endpoint.serverId), 400ms);
  EXPECT_TRUE(logStarts("race winner " + list[1].endpoint.serverId + " " +
                        std::string(name(list[1].endpoint.kind)) + ":443 tcp 400 ms, lane direct, "));
  // The answer is learned; the refusal is a route failure.
  EXPECT_EQ(memory().peek(kNet, list[1].endpoint)->tcpMs, (std::vector<std::int64_t>{400}));
  EXPECT_EQ(memory().peek(kNet, list[2].endpoint)->fail, 1);
  EXPECT_FALSE(partsOf(ctl()).retries.coldPick());
}

TEST_F(EndpointPickTest, AWinnerOnTheThirdPortLeadsThePortsAndProbes) {
  const auto list = ranked();
  const std::string top = list[0].endpoint.dial;
  net.script(top, 80, PickAnswer::refuse, 5ms);
  net.script(top, 8080, PickAnswer::connect, 30ms);
  const PortPick p = pick(ports({443, 80, 8080, 993}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.winner->endpoint, list[0].endpoint);
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.ports, (std::vector<int>{8080, 443, 80, 993}));
  // The first port is entered without a time; the refused port too; the
  // port still in flight when 8080 won is not entered.
  const std::map<int, std::optional<RaceDuration>> probes{
      {443, std::nullopt}, {80, std::nullopt}, {8080, 30ms}};
  EXPECT_EQ(p.portProbes, probes);
  EXPECT_EQ(p.tcpTime, RaceDuration(30ms));
  // The other-ports race counts no failure: only the time-out on 443 is one.
  EXPECT_EQ(memory().peek(kNet, list[0].endpoint)->fail, 1);
  EXPECT_TRUE(logStarts("race winner " + list[0].endpoint.serverId));
}

TEST_F(EndpointPickTest, NothingAnsweredCountsTowardsRelayRequired) {
  const AppSettings one = ports({443});
  for (int i = 1; i <= 5; ++i) {
    const PortPick p = pick(one);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.ports, std::vector<int>{443});
    EXPECT_TRUE(p.candidates.empty());
    EXPECT_TRUE(logStarts("race: nothing answered (")) << i;
    EXPECT_EQ(memory().flags(kNet).failedDirectStreak, i);
    EXPECT_EQ(memory().flags(kNet).relayRequired, i == 5) << i;
    for (const auto& [id, ms] : p.latencies) EXPECT_FALSE(ms) << id;
  }
  EXPECT_TRUE(partsOf(ctl()).retries.coldPick());
  // The sweep scheduler heard of the failure: no sweep for half an hour.
  EXPECT_EQ(view().sweep()->lastFailureAt(), storeWallNow());
}

TEST_F(EndpointPickTest, AHeldBlockIsDialledWithoutAReachTest) {
  // Only the helper's own traffic passes the held block: a race of the
  // app's would find nothing. Without the hold (or with the helper not
  // asking for a connect) the race runs as ever.
  struct Case {
    VpnState state;
    bool needsReconnect;
    bool held;
    bool dialledAtOnce;
  };
  const Case cases[] = {
      {VpnState::reconnecting, true, true, true},
      {VpnState::reconnecting, true, false, false},
      {VpnState::reconnecting, false, true, false},
      {VpnState::error, true, true, false},
  };
  const auto list = ranked();
  ASSERT_FALSE(list.empty());
  for (const auto& c : cases) {
    VpnStatus status;
    status.state = c.state;
    status.needsReconnect = c.needsReconnect;
    status.killSwitchHeld = c.held;
    partsOf(ctl()).display.take(status);
    const auto before = net.calls().size();
    const PortPick p = pick(ports({443, 80}));
    EXPECT_EQ(p.ok(), c.dialledAtOnce) << static_cast<int>(c.state) << c.needsReconnect << c.held;
    EXPECT_EQ(net.calls().size() == before, c.dialledAtOnce) << "no reach test, and only then";
    if (!c.dialledAtOnce) continue;
    EXPECT_EQ(p.winner->endpoint, list[0].endpoint);
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.ports, (std::vector<int>{443, 80}));
    EXPECT_FALSE(p.tcpTime);
    EXPECT_EQ(p.candidates.front(), *p.winner);
    EXPECT_FALSE(memory().peek(kNet, list[0].endpoint)) << "nothing measured, nothing learnt";
    EXPECT_TRUE(logStarts("race: the kill switch holds the traffic: " + list[0].endpoint.serverId));
  }
}

TEST_F(EndpointPickTest, AHeldBlockIsResumedOnItsOwnServerAndPort) {
  // The held block's door is open to the held session's transport alone.
  // The helper's loss recorded that launch as failed, so the port order now
  // leads with another port and the ranking with another server: the resume
  // still dials the held session's own server and port.
  const auto list = ranked();
  ASSERT_GE(list.size(), 2u);
  const NetworkFingerprint fp =
      qb::testing::runFor(io, partsOf(ctl()).fingerprintCache.fingerprint(std::nullopt).wait(), 1min);
  DiagnosticsEntry lost;
  lost.time = deps.now() - std::chrono::minutes(2);
  lost.fingerprint = fp;
  lost.serverId = list[1].endpoint.serverId;
  lost.endpoint = list[1].endpoint.dial;
  lost.endpointKind = list[1].endpoint.kind;
  lost.port = 443;
  lost.transport = "tcp";
  lost.failed = true;
  lost.errors = {"engine_missing"};
  deps.diagnostics->upsert(lost);
  // A later record that names no launch's server and port (kept out of
  // the port order by its transport).
  DiagnosticsEntry test;
  test.time = deps.now() - std::chrono::minutes(1);
  test.fingerprint = fp;
  test.transport = "rudp";
  test.downMbps = 40.0;
  deps.diagnostics->upsert(test);
  ASSERT_EQ(partsOf(ctl()).pick.firstPort(ports({443, 80}), fp, deps.now()), 80)
      << "the failed launch leads elsewhere";

  VpnStatus status;
  status.state = VpnState::reconnecting;
  status.needsReconnect = true;
  status.killSwitchHeld = true;
  partsOf(ctl()).display.take(status);
  const auto before = net.calls().size();
  const PortPick p = pick(ports({443, 80}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(net.calls().size(), before) << "no reach test";
  EXPECT_EQ(p.winner->endpoint, list[1].endpoint);
  EXPECT_EQ(p.winner->port, 443);
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.ports, (std::vector<int>{443, 80}));
  EXPECT_EQ(p.candidates.front(), *p.winner);
  EXPECT_TRUE(logStarts("race: the kill switch holds the traffic: " + list[1].endpoint.serverId))
      << (log->lines.empty() ? "" : log->lines.back());

  // A held session outside the allowed ports (or of a server no longer
  // ranked) leaves the ranking's first on the first port.
  const PortPick other = pick(ports({80, 8080}));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.winner->endpoint, list[0].endpoint);
  EXPECT_EQ(other.port, 80);
}

TEST_F(EndpointPickTest, EveryPortSkippedMeansNoRaceAndNoLine) {
  const PortPick p = pick(ports({443, 80}), RouteSet{FailedRoute{443}, FailedRoute{80}});
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.port, 443);
  EXPECT_TRUE(p.ports.empty());
  EXPECT_TRUE(p.candidates.empty());
  EXPECT_TRUE(p.latencies.empty());
  EXPECT_TRUE(p.portProbes.empty());
  EXPECT_TRUE(net.calls().empty());
  EXPECT_TRUE(log->lines.empty());
  EXPECT_FALSE(partsOf(ctl()).retries.coldPick());
}

TEST_F(EndpointPickTest, ASkippedPortIsNotRaced) {
  const auto list = ranked(80);
  net.script(list[0].endpoint.dial, 80, PickAnswer::connect, 5ms);
  const PortPick p = pick(ports({443, 80}), RouteSet{FailedRoute{443}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.port, 80);
  EXPECT_EQ(p.ports, std::vector<int>{80});
  for (const auto& call : net.calls()) EXPECT_EQ(call.port, 80);
}

// The budget: 2 s on a network known to need a relay or a proxy, else 6 s.
// No endpoint answers; the last start of the first race shows the budget.
TEST_F(EndpointPickTest, TheBudgetIsShortWhereARelayOrProxyIsNeeded) {
  struct Case {
    bool relay, proxy;
    RaceDuration budget;
  } cases[] = {{false, false, 6s}, {true, false, 2s}, {false, true, 2s}};
  for (const auto& c : cases) {
    memory().flags(kNet).relayRequired = c.relay;
    memory().flags(kNet).proxyRequired = c.proxy;
    qb::testing::ScriptedConnect fresh;
    fresh.scriptOthers(PickAnswer::never);
    deps.route.endpointConnect = fresh.fn();
    make();
    (void)pick(ports({443}));
    ASSERT_FALSE(fresh.calls().empty());
    RaceDuration last{};
    for (const auto& call : fresh.calls()) last = std::max(last, call.at);
    EXPECT_LT(last, c.budget) << c.relay << c.proxy;
    if (c.budget == RaceDuration(6s)) {
      EXPECT_GE(last, RaceDuration(2s)) << "the long race goes past 2 s";
    }
  }
}

// A warm race needs 3 successes, the last less than 7 days ago; an
// exploration swap (5 successes, a draw of 0) is never warm.
TEST_F(EndpointPickTest, WarmRaceAndExploration) {
  struct Case {
    std::int64_t ok;
    std::chrono::hours age;
    std::uint32_t draw;
    bool cold;
    bool warm, swapped;
  } cases[] = {
      {3, 24h * 6, 1, false, true, false},  {3, 24h * 8, 1, false, false, false},
      {2, 24h * 1, 1, false, false, false}, {5, 24h * 1, 0, false, false, true},
      {5, 24h * 1, 3, false, true, false},  {5, 24h * 1, 0, true, true, false},
  };
  for (const auto& c : cases) {
    view().endpointMemory().reset();
    const auto top = ranked().front();
    EndpointStat& stat = memory().stat(kNet, top.endpoint);
    stat.ok = c.ok;
    stat.lastOk = deps.now() - c.age;
    const auto list = ranked();
    ASSERT_EQ(list.front().endpoint, top.endpoint);
    net.scriptOthers(PickAnswer::never);
    net.script(list[0].endpoint.dial, 443, PickAnswer::connect, 1s);
    net.script(list[1].endpoint.dial, 443, PickAnswer::connect, 1s);
    std::vector<std::uint32_t> draws;
    view().deps().route.explorationRandom = [&, d = c.draw](std::uint32_t bound) {
      draws.push_back(bound);
      return d;
    };
    partsOf(ctl()).retries.setColdPick(c.cold);
    const PortPick p = pick(ports({443}));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(logStarts("race: exploring " + partsOf(ctl()).pick.dialLabel(list[1]) + " before " +
                        partsOf(ctl()).pick.dialLabel(list[0])),
              c.swapped)
        << c.ok << " " << c.draw;
    EXPECT_EQ(p.winner->endpoint, c.swapped ? list[1].endpoint : list[0].endpoint);
    EXPECT_EQ(std::any_of(log->lines.begin(), log->lines.end(),
                          [](const std::string& l) { return l.ends_with(" (warm)"); }),
              c.warm)
        << c.ok << " " << c.age.count() << " " << c.draw;
    if (c.cold || c.ok < 5) {
      EXPECT_TRUE(draws.empty()) << "no draw without the conditions";
    } else {
      EXPECT_EQ(draws, std::vector<std::uint32_t>{5}) << "one draw of 1 in 5";
    }
  }
}

// Failures of name resolution and inside a proxy tunnel are not the route's.
TEST_F(EndpointPickTest, OnlyRouteFailuresAreCounted) {
  const auto list = ranked();
  ASSERT_GE(list.size(), 3u);
  net.script(list[0].endpoint.dial, 443, PickAnswer::noName, 1ms);
  net.script(list[1].endpoint.dial, 443, PickAnswer::proxyFail, 1ms);
  net.script(list[2].endpoint.dial, 443, PickAnswer::refuse, 1ms);
  (void)pick(ports({443}));
  EXPECT_EQ(memory().peek(kNet, list[0].endpoint) ? memory().peek(kNet, list[0].endpoint)->fail : 0, 0);
  EXPECT_EQ(memory().peek(kNet, list[1].endpoint) ? memory().peek(kNet, list[1].endpoint)->fail : 0, 0);
  ASSERT_TRUE(memory().peek(kNet, list[2].endpoint));
  EXPECT_EQ(memory().peek(kNet, list[2].endpoint)->fail, 1);
  EXPECT_EQ(memory().peek(kNet, list[2].endpoint)->lastErrorClass, ErrorClass::route);
}

TEST_F(EndpointPickTest, TheChoiceNarrowsThePortOrderAndTheRegistry) {
  AppSettings s = ports({443});
  s.server = ServerChoice::buc1;
  net.scriptOthers(PickAnswer::connect, 1ms);
  const PortPick p = pick(s);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.winner->endpoint.serverId, "buc-1");
  EXPECT_EQ(p.candidates.front().endpoint.serverId, "buc-1") << "the chosen server first";
}

TEST_F(EndpointPickTest, ADemotedServerGoesLast) {
  partsOf(ctl()).retries.rememberFullServer(ranked().front().endpoint.serverId);
  net.scriptOthers(PickAnswer::connect, 1ms);
  const PortPick p = pick(ports({443}));
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p.winner->endpoint.serverId, *partsOf(ctl()).retries.capacityServerId());
  EXPECT_EQ(p.candidates.back().endpoint.serverId, *partsOf(ctl()).retries.capacityServerId());
}

Baseline gBaseline = Baseline::failed;

std::shared_ptr<ProxyLane> laneSeeing(Baseline baseline) {
  gBaseline = baseline;
  ProxyLaneDeps lane;
  lane.baseline = []() -> boost::asio::awaitable<Baseline> { co_return gBaseline; };
  return std::make_shared<ProxyLane>(std::move(lane));
}

// On a network that needs a proxy the lane runs right after the first port:
// a captive portal ends the pick there; a lane without a proxy is followed
// by one more direct race and then the other ports.
TEST_F(EndpointPickTest, AProxyRequiredNetworkRunsTheLaneBeforeTheOtherPorts) {
  memory().flags(kNet).proxyRequired = true;
  view().deps().route.proxyLane = laneSeeing(Baseline::captivePortal);
  const PortPick portal = pick(ports({443, 80}));
  EXPECT_TRUE(portal.captivePortal);
  EXPECT_FALSE(portal.ok());
  EXPECT_EQ(portal.port, 443);
  EXPECT_EQ(portal.ports, (std::vector<int>{443, 80}));
  EXPECT_TRUE(portal.portProbes.empty());
  EXPECT_TRUE(portal.latencies.empty());
  EXPECT_TRUE(portal.candidates.empty());
  for (const auto& call : net.calls()) {
    EXPECT_EQ(call.port, 443) << "no other port is raced";
    EXPECT_LT(call.at, RaceDuration(2s)) << "the short budget";
  }

  const std::size_t before = net.calls().size();
  const std::string top = ranked().front().endpoint.dial;
  view().deps().route.proxyLane = laneSeeing(Baseline::reachable);
  const PortPick direct = pick(ports({443, 80}));
  EXPECT_FALSE(direct.captivePortal);
  int first = 0;
  bool otherPorts = false;
  for (std::size_t i = before; i < net.calls().size(); ++i) {
    const auto& call = net.calls()[i];
    if (call.dial == top && call.port == 443) ++first;
    if (call.port == 80) {
      otherPorts = true;
      EXPECT_EQ(first, 2) << "two direct races on the first port before the other ports";
    }
  }
  EXPECT_TRUE(otherPorts);
  EXPECT_TRUE(direct.portProbes.contains(443));
}

class OneProxySource : public ProxySources {
 public:
  std::vector<ProxySource> stage1(const std::string&) const override {
    return {[]() -> boost::asio::awaitable<std::vector<ProxyCandidate>> {
      co_return std::vector<ProxyCandidate>{
          ProxyCandidate{"proxy.lan", 3128, "http", "env", std::nullopt, std::nullopt}};
    }};
  }
  std::vector<ProxySource> stage2() const override { return {}; }
};

// Nothing answers directly; the lane finds the desktop's proxy and the race
// through it wins: the pick goes through the proxy and says where it came
// from, and the lane hears when the session comes up through it.
TEST_F(EndpointPickTest, AProxyTheLaneFoundCarriesThePick) {
  ProxyLaneDeps lane;
  lane.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
  lane.validator = [](ProxyCandidate) -> boost::asio::awaitable<ProxyValidation> {
    ProxyValidation v;
    v.valid = true;
    v.status = 200;
    co_return v;
  };
  lane.sources = std::make_shared<OneProxySource>();
  lane.store = std::make_shared<DiscoveredProxyStore>(prefs);
  lane.clock = deps.now;
  view().deps().route.proxyLane = std::make_shared<ProxyLane>(std::move(lane));
  const ConnectFn inner = net.fn();
  std::vector<std::optional<ProxyConfig>> through;
  view().deps().route.endpointConnect = [&, inner](std::string host, int port,
                                                   std::optional<ProxyConfig> proxy,
                                                   rt::LoopClock::duration timeout) {
    through.push_back(proxy);
    if (proxy) return qb::testing::ScriptedConnect::connectedAfter(5ms);
    return inner(std::move(host), port, std::move(proxy), timeout);
  };
  const PortPick p = pick(ports({443}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.lane, "proxy");
  ASSERT_TRUE(p.proxy);
  EXPECT_EQ(p.proxy->host(), "proxy.lan");
  EXPECT_EQ(p.proxySource, "env");
  EXPECT_EQ(p.tcpTime, RaceDuration(5ms));
  EXPECT_TRUE(logStarts("race winner "));
  EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& l) {
    return l.find(", lane proxy, ") != std::string::npos;
  }));
  EXPECT_FALSE(partsOf(ctl()).retries.coldPick());
  // The winning race went through the proxy.
  EXPECT_TRUE(std::any_of(through.begin(), through.end(), [](const auto& p) { return p.has_value(); }));

  // The session comes up through the proxy the lane found.
  SessionTuning tuning;
  tuning.viaProxy = true;
  DiagnosticsEntry entry;
  entry.proxySource = p.proxySource;
  launch(tuning, entry);
  feed(statusOf(VpnState::connected, p.winner->endpoint.serverId));
  ASSERT_TRUE(view().deps().route.proxyLane->state().value().active);
  EXPECT_EQ(view().deps().route.proxyLane->state().value().active->source, "env");
}

TEST_F(EndpointPickTest, LearningTakesWholeMillisecondsAndCountsOnlyWithFails) {
  const auto list = ranked();
  RaceResult race;
  race.attempts.push_back(RaceAttempt{list[0], RaceDuration(12'700us), nullptr});
  race.attempts.push_back(RaceAttempt{
      list[1], std::nullopt,
      std::make_exception_ptr(boost::system::system_error(make_error_code(boost::asio::error::timed_out)))});
  race.attempts.push_back(RaceAttempt{list[2], std::nullopt, nullptr});
  const MillisTime at = deps.now();
  partsOf(ctl()).pick.learnRace(kNet, race, at, false);
  EXPECT_EQ(memory().peek(kNet, list[0].endpoint)->tcpMs, std::vector<std::int64_t>{12});
  EXPECT_EQ(memory().peek(kNet, list[0].endpoint)->lastTcp, at);
  EXPECT_EQ(memory().peek(kNet, list[1].endpoint), nullptr);
  partsOf(ctl()).pick.learnRace(kNet, race, at, true);
  EXPECT_EQ(memory().peek(kNet, list[1].endpoint)->fail, 1);
  EXPECT_EQ(memory().peek(kNet, list[2].endpoint), nullptr) << "never started: nothing";
  EXPECT_TRUE(view().endpointMemory().savePending());
}

TEST_F(EndpointPickTest, FirstPortAndDialLabel) {
  EXPECT_EQ(partsOf(ctl()).pick.firstPort(ports({80, 443}), NetworkFingerprint{}, deps.now()), 443);
  EXPECT_EQ(partsOf(ctl()).pick.firstPort(ports({80}), NetworkFingerprint{}, deps.now()), 80);
  EXPECT_EQ(
      EndpointPick::dialLabel(Candidate{ServerEndpoint{"buc-2", "a", "a", EndpointKind::directIp}, 443, 0}),
      "buc-2/directIp");
}

}  // namespace
}  // namespace qb::app::testing
