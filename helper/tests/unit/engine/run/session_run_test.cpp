#include "helper/engine/run/session_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

Candidate srunCandidate(std::string server, std::string dial, EndpointKind kind = EndpointKind::directIp) {
  Candidate c;
  c.endpoint = ServerEndpoint{std::move(server), dial, dial, kind};
  c.port = 443;
  return c;
}

// A request over an endpoint list of (server, address) pairs.
ConnectRequest srunEndpoints(const std::vector<std::pair<std::string, std::string>>& list) {
  ConnectRequest r = EngineHarness::request();
  std::vector<Candidate> candidates;
  for (const auto& [server, dial] : list) candidates.push_back(srunCandidate(server, dial));
  r.endpoints = candidates;
  return r;
}

std::size_t srunCount(const std::vector<S>& states, S state) {
  return static_cast<std::size_t>(std::count(states.begin(), states.end(), state));
}

void srunDisconnect(EngineHarness& h) { h.run(h.engine->disconnect()); }

TEST(SessionRun, AStopDuringTheFirstPassEndsDisconnectedNotInError) {
  EngineHarness h;
  for (const auto* host : {"203.0.113.1", "203.0.113.2", "203.0.113.3"})
    h.backend->script(host, FakeHostScript::hanging());
  h.connect(srunEndpoints({{"A", "203.0.113.1"}, {"B", "203.0.113.2"}, {"C", "203.0.113.3"}}));
  h.advance(12s);
  ASSERT_FALSE(h.backend->connects.empty());
  EXPECT_EQ(h.emitted.back().state, S::connecting);
  srunDisconnect(h);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_EQ(srunCount(h.states(), S::error), 0u);
  EXPECT_TRUE(h.network->clean());
}

TEST(SessionRun, AStopThatComesWhileAFailedRunTearsDownEndsItAsAStop) {
  // Both servers refuse and the run tears down to publish its error when
  // the user's disconnect arrives: the stop has published disconnecting, so
  // the run ends disconnected, and a block its error end would have kept
  // goes, as the user asked.
  for (const bool killSwitch : {false, true}) {
    SCOPED_TRACE(killSwitch ? "with the kill switch" : "without the kill switch");
    EngineHarness h;
    for (const auto* host : {"198.51.100.7", "198.51.100.8"})
      h.backend->script(host, FakeHostScript::refusing(85, "bad cert"));
    h.network->hang("unrouteLaneDials");
    h.connect(EngineHarness::request(killSwitch));
    for (int i = 0; i < 300 && h.network->waiting("unrouteLaneDials") == 0; ++i) h.advance(1s);
    ASSERT_EQ(h.network->waiting("unrouteLaneDials"), 1);
    ASSERT_EQ(srunCount(h.states(), S::error), 0u);

    auto stop = h.start(h.engine->disconnect());
    h.settle();
    EXPECT_EQ(h.emitted.back().state, S::disconnecting);
    h.network->release("unrouteLaneDials");
    for (int i = 0; i < 60 && !stop->done; ++i) h.advance(100ms);
    ASSERT_TRUE(stop->done);
    EXPECT_FALSE(stop->error);
    EXPECT_EQ(h.engine->currentStatus().state, S::disconnected);
    EXPECT_EQ(srunCount(h.states(), S::error), 0u);
    EXPECT_TRUE(h.network->clean());
    EXPECT_FALSE(h.killSwitch->blocking());
    EXPECT_FALSE(h.store->stored.has_value());
    EXPECT_FALSE(h.engine->killSwitchHeld());
  }
}

TEST(SessionRun, AFirstPassThatFailsEndsWithTheLastFailureOrTheBusyOne) {
  struct Case {
    std::string name;
    FakeHostScript second;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all fail", FakeHostScript::refusing(85, "bad cert 2"), "internal", "tls: bad cert 3"},
      {"the second is busy", FakeHostScript::refusing(15, "too busy"), "server_busy", "too busy"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.backend->script("203.0.113.1", FakeHostScript::refusing(85, "bad cert 1"));
    h.backend->script("203.0.113.2", c.second);
    h.backend->script("203.0.113.3", FakeHostScript::refusing(85, "bad cert 3"));
    h.connect(srunEndpoints({{"A", "203.0.113.1"}, {"B", "203.0.113.2"}, {"C", "203.0.113.3"}}));
    ASSERT_TRUE(h.runUntil(S::error)) << c.name;
    EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connecting, S::connecting, S::error})) << c.name;
    const VpnStatus& last = h.engine->currentStatus();
    EXPECT_EQ(last.serverId, std::optional<std::string>("C")) << c.name;
    EXPECT_EQ(last.errorCode, c.code) << c.name;
    EXPECT_EQ(last.errorMessage, c.message) << c.name;
    EXPECT_TRUE(h.network->clean()) << c.name;
  }
}

TEST(SessionRun, TheFirstPassStopsAtItsBudgetAndNamesTheEntriesNotTried) {
  EngineHarness h;
  // Each entry comes up but gets no lease: about 20 s and then some per entry.
  h.network->offer.reset();
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 1; i <= 5; ++i) {
    const std::string host = "203.0.113." + std::to_string(i);
    FakeHostScript slow = FakeHostScript::accepting();
    slow.connectDelay = 9s;
    h.backend->script(host, slow);
    list.emplace_back("S" + std::to_string(i), host);
  }
  h.connect(srunEndpoints(list));
  ASSERT_TRUE(h.runUntil(S::error));
  EXPECT_EQ(h.backend->connects.size(), 2u);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "first pass took 45 s: 3 entries not tried"));
  EXPECT_EQ(h.engine->currentStatus().errorMessage, std::optional<std::string>("no DHCP lease from the VPN"));
}

TEST(SessionRun, AShortPassStartsAnotherEntryOnlyWhileItsFloorIsLeft) {
  // A 20 s pass without TCP over three servers. The first entry's account
  // connect takes `setup` and is then refused, so 20 s - setup remain; the
  // next entry needs 1.5 times that setup plus a second: 7.6 s leaves exactly
  // the floor (12.4 s) and the second entry starts (after it too little is
  // left for the third); 7.64 s leaves 0.1 s less than the floor.
  struct Case {
    std::chrono::milliseconds setup;
    std::size_t started;
  };
  for (const Case c : {Case{7600ms, 2}, Case{7640ms, 1}}) {
    EngineHarness h;
    h.backend->build.transportSelect = true;
    std::vector<std::pair<std::string, std::string>> list = {
        {"A", "203.0.113.1"}, {"A", "203.0.113.2"}, {"B", "203.0.113.3"}, {"C", "203.0.113.4"}};
    for (const auto& [server, host] : list) {
      FakeHostScript refused = FakeHostScript::refusing(85, "bad cert");
      refused.connectDelay = c.setup;
      h.backend->script(host, refused);
    }
    ConnectRequest r = srunEndpoints(list);
    r.passBudgetSec = 20;
    h.connect(r, 6);
    ASSERT_TRUE(h.runUntil(S::error)) << c.setup.count();
    const std::string over = "short pass over: " + std::to_string(c.started) + " of 3 entries started";
    EXPECT_TRUE(h.log.has(LogLevel::info, over)) << c.setup.count();
    EXPECT_EQ(srunCount(h.states(), S::connecting), c.started) << c.setup.count();
  }
}

TEST(SessionRun, SetupErrorsOfTheRequestEndTheRunBeforeAnyDial) {
  struct Case {
    std::string name;
    ConnectRequest request;
    std::string message;
  };
  ConnectRequest relays = EngineHarness::request(true);
  relays.endpoints = std::vector<Candidate>{srunCandidate("A", "192.0.2.50", EndpointKind::relay),
                                            srunCandidate("B", "192.0.2.51", EndpointKind::relay)};
  ConnectRequest cdnws = EngineHarness::request();
  cdnws.transport = "cdnws";
  const std::vector<Case> cases = {
      {"only relays under the kill switch", relays, "only relay entries, unusable with the kill switch"},
      {"cdnws without a lane", cdnws, "WSS CDN: no usable endpoint in the request"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.connect(c.request);
    ASSERT_TRUE(h.runUntil(S::error)) << c.name;
    EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("server_unreachable"))
        << c.name;
    EXPECT_EQ(h.engine->currentStatus().errorMessage, c.message) << c.name;
    EXPECT_TRUE(h.backend->connects.empty()) << c.name;
    EXPECT_EQ(h.killSwitch->applies, 0) << c.name;
  }
}

// A fault of ours inside the run ends it like any other error: logged,
// reported as "internal" with its text, and the host torn down (the block
// kept only as the keep rule says).
TEST(SessionRun, AnExceptionOutOfTheRunEndsItInternalAndTearsItDown) {
  EngineHarness h;
  h.backend->prepareFault = "the account table is damaged";
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::error));
  const VpnStatus& end = h.engine->currentStatus();
  EXPECT_EQ(end.errorCode, std::optional<std::string>("internal"));
  EXPECT_EQ(end.errorMessage, std::optional<std::string>("the account table is damaged"));
  EXPECT_TRUE(h.log.hasPrefix(LogLevel::error, "engine failure: the account table is damaged"));
  EXPECT_TRUE(h.backend->connects.empty());
  EXPECT_TRUE(h.network->clean());
  EXPECT_EQ(srunCount(h.states(), S::connected), 0u);

  // The engine takes the next connect as usual.
  h.backend->prepareFault.reset();
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  srunDisconnect(h);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_FALSE(h.killSwitch->blocking());
}

TEST(SessionRun, TheServerEndingTheSessionEndsTheRunWithoutReconnecting) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.backend->drop(150);
  ASSERT_TRUE(h.runUntil(S::error, 30s));
  EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("remote_disconnect"));
  EXPECT_EQ(h.engine->currentStatus().errorMessage, std::optional<std::string>("Disconnected remotely"));
  EXPECT_EQ(srunCount(h.states(), S::reconnecting), 0u);
  EXPECT_TRUE(h.network->clean());
}

// After a loss with the network gone, every try fails at once: the
// reconnecting statuses show the order and the waits between them.
struct SrunTry {
  std::string serverId;
  rt::LoopClock::time_point at;
};

SrunTry srunNextTry(EngineHarness& h) {
  EXPECT_TRUE(h.runUntil(S::reconnecting, 10min));
  return SrunTry{h.emitted.back().serverId.value_or(""), rt::LoopClock::now()};
}

TEST(SessionRun, ServerPairReconnectsAlternateWithGrowingDelaysAndNetworkBackCutsTheWait) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.network->route.reset();
  h.backend->drop(1);

  std::vector<SrunTry> tries;
  for (int i = 0; i < 8; ++i) tries.push_back(srunNextTry(h));
  const std::vector<std::string> order = {"buc-1", "buc-1", "buc-2", "buc-2",
                                          "buc-1", "buc-1", "buc-2", "buc-2"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(tries[i].serverId, order[i]) << i;
  // Delays of about 1, 2, 4, ... 64 s (less a tenth by the harness's jitter).
  for (std::size_t i = 1; i < tries.size(); ++i) {
    const auto base = std::chrono::seconds(1 << (i - 1));
    const auto gap = tries[i].at - tries[i - 1].at;
    EXPECT_GE(gap, base * 8 / 10) << i;
    EXPECT_LE(gap, base + 1s) << i;
  }

  // Five seconds into the 64 s wait the network comes back; that try fails
  // and the next delay is about a second again.
  h.advance(5s);
  for (const auto* host : {"198.51.100.7", "198.51.100.8"})
    h.backend->script(host, FakeHostScript::refusing(85, "bad cert"));
  h.network->route = PhysicalRoute{"192.0.2.1", "eth0", "192.0.2.10"};
  const SrunTry cut = srunNextTry(h);
  EXPECT_LE(cut.at - tries.back().at, 7s);
  EXPECT_TRUE(h.log.has(LogLevel::info, "reconnect wait cut: network back; trying now"));
  const SrunTry after = srunNextTry(h);
  EXPECT_LE(after.at - cut.at, 1s + 1s);
  srunDisconnect(h);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
}

// While the session reconnects, the host's DNS still names the tunnel's
// resolver: from the loss until the next tunnel is up it is held off the
// physical network, and nothing of the hold outlives the session.
TEST(SessionRun, TheResolversAreHeldFromALossUntilTheNextTunnelIsUp) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_TRUE(h.network->dnsHeld.empty());
  for (const auto* host : {"198.51.100.7", "198.51.100.8"})
    h.backend->script(host, FakeHostScript::refusing(85, "bad cert"));
  h.backend->drop(1);
  ASSERT_TRUE(h.runUntil(S::reconnecting));
  srunNextTry(h);
  EXPECT_EQ(h.network->dnsServers, std::vector<std::string>{"10.211.0.1"});
  EXPECT_EQ(h.network->dnsHeld, std::set<std::string>{"10.211.0.1"});

  for (const auto* host : {"198.51.100.7", "198.51.100.8"})
    h.backend->script(host, FakeHostScript::accepting());
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_TRUE(h.network->dnsHeld.empty());
  srunDisconnect(h);
  EXPECT_TRUE(h.network->clean());
}

TEST(SessionRun, ASleepDuringAReconnectWaitEndsItOnTheFirstWakeUp) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.network->route.reset();
  h.backend->drop(1);
  for (int i = 0; i < 7; ++i) srunNextTry(h);  // now in a 64 s wait
  h.advance(2s);
  rt::ManualClock::advanceSuspended(40s);
  const auto slept = rt::LoopClock::now();
  srunNextTry(h);
  EXPECT_LE(rt::LoopClock::now() - slept, 1s);
  const auto waits = h.log.texts(LogLevel::info);
  const bool named = std::any_of(waits.begin(), waits.end(), [](const std::string& t) {
    return t == "reconnect wait cut: resumed after 40s (sleep); trying now" ||
           t == "reconnect wait cut: resumed after 41s (sleep); trying now";
  });
  EXPECT_TRUE(named);
  // A step of the wall clock is no sleep.
  h.log.clear();
  srunNextTry(h);
  rt::ManualClock::setWall(rt::Clock::wallNow() + 1h);
  srunNextTry(h);
  EXPECT_FALSE(h.log.hasPrefix(LogLevel::info, "reconnect wait cut: resumed"));
  srunDisconnect(h);
}

TEST(SessionRun, AChangedRouteCutsAReconnectWaitAndAFailedReadIsNoRoute) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  for (const auto* host : {"198.51.100.7", "198.51.100.8"})
    h.backend->script(host, FakeHostScript::refusing(85, "bad cert"));
  h.backend->drop(1);
  for (int i = 0; i < 6; ++i) srunNextTry(h);  // now in a 28.8 s wait
  // A read that fails counts as no route: logged, and the wait goes on.
  h.network->failOnce("physicalRoute", "netlink busy");
  h.advance(3s);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "route read during the reconnect wait failed: netlink busy"));
  EXPECT_EQ(h.emitted.back().state, S::reconnecting);
  h.network->route = PhysicalRoute{"192.0.2.254", "eth0", "192.0.2.10"};
  const auto changed = rt::LoopClock::now();
  srunNextTry(h);
  EXPECT_LE(rt::LoopClock::now() - changed, 1s);
  EXPECT_TRUE(h.log.hasPrefix(LogLevel::info, "reconnect wait cut: network changed: "));
  srunDisconnect(h);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
}

TEST(SessionRun, NoLeaseAfterALossMovesToTheOtherServerAndSaysSoOnce) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.network->offer.reset();
  h.backend->drop(1);
  std::vector<std::string> servers;
  for (int i = 0; i < 4; ++i) servers.push_back(srunNextTry(h).serverId);
  // Without the skip the second try would go to buc-1 again.
  EXPECT_EQ(servers, (std::vector<std::string>{"buc-1", "buc-2", "buc-1", "buc-2"}));
  std::size_t said = 0;
  for (const auto& t : h.log.texts(LogLevel::info)) said += t.starts_with("no DHCP on ");
  EXPECT_EQ(said, 1u);
  EXPECT_TRUE(h.log.has(LogLevel::info, "no DHCP on buc-1: trying the other server now"));
  srunDisconnect(h);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_TRUE(h.network->clean());
}

}  // namespace
}  // namespace qb::helper

namespace qb::helper {
namespace {

// The name and start offset of every connect-timeline line, in order.
std::vector<std::pair<std::string, long>> srunTimeline(const EngineHarness& h) {
  std::vector<std::pair<std::string, long>> steps;
  const std::string prefix = "connect timeline: ";
  for (const auto& text : h.log.texts(LogLevel::debug)) {
    if (text.rfind(prefix, 0) != 0) continue;
    const auto plus = text.rfind(" +");
    steps.emplace_back(text.substr(prefix.size(), plus - prefix.size()), std::stol(text.substr(plus + 2)));
  }
  return steps;
}

TEST(SessionRun, TheDebugLogTimesEachStepOfTheFirstConnectOnce) {
  EngineHarness h;
  h.backend->script("198.51.100.7", FakeHostScript::accepting(2));
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  const auto steps = srunTimeline(h);
  std::vector<std::string> names;
  for (const auto& [name, at] : steps) names.push_back(name);
  // The set-up steps run side by side, in no fixed order; the rest in turn.
  for (const auto* name : {"kill switch intent", "kill switch block", "host routes", "client ready"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  std::vector<std::string> inTurn;
  for (const auto& name : names)
    if (name == "start" || name == "resolution" || name == "account" || name.rfind("poll ", 0) == 0 ||
        name == "lease" || name == "session info wait" || name == "connected")
      inTurn.push_back(name);
  EXPECT_EQ(inTurn, (std::vector<std::string>{"start", "resolution", "account", "poll 1", "poll 2", "poll 3",
                                              "lease", "session info wait", "connected"}));
  for (const auto* name : {"DNS plan", "routes", "MTU", "DNS"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Offsets count from the request: the third poll comes after two pauses.
  const auto third =
      std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.first == "poll 3"; });
  ASSERT_NE(third, steps.end());
  EXPECT_GE(third->second, 800);

  // The connected session's own work logs no more timeline lines.
  h.advance(5s);
  EXPECT_EQ(srunTimeline(h).size(), steps.size());
  srunDisconnect(h);
}

}  // namespace
}  // namespace qb::helper
