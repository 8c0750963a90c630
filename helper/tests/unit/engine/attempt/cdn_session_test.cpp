/*
 * Checks how a cdnws session gets its local bridge and how that bridge is taken down again. One
 * group of tests calls makeCdnDialers, startBridge and stopBridge directly on a bench; the other
 * connects and disconnects a whole engine. Both read the same fake bridges, which record the
 * bridges made, the guard calls and the port now guarded. The order matters: dialers go into the
 * session first, startBridge then picks one by server id, and the handoff turns the running bridge
 * into the proxy the VPN client is given. Failures are staged by setting an error on the fakes
 * before the step that should meet it.
 */
#include "helper/engine/attempt/cdn_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/cdn/cdn_dialer.hpp"
#include "helper/testing/engine_bench.hpp"
#include "helper/testing/engine_harness.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

// Both the TLS name of the endpoints and the host of the reconnect entry. The fake backend files
// its scripts under it, so one script covers each server of a lane built here.
constexpr const char* kCdnTlsName = "vpn.example.net";

// Endpoints made here differ in server id and host alone; TLS name, port and path are shared, so a
// test can tell by the host which endpoint a dialer took.
CdnEndpoint cdnSessionEndpoint(std::string serverId, std::string host) {
  CdnEndpoint e;
  e.serverId = std::move(serverId);
  e.tlsName = kCdnTlsName;
  e.hosts = {std::move(host)};
  e.ports = {443};
  e.path = "/lane";
  return e;
}

// A cdnws request over one CDN server "buc-1".
ConnectRequest cdnSessionRequest(bool killSwitch = false) {
  ConnectRequest r = EngineHarness::request(killSwitch);
  r.transport = "cdnws";
  CdnLane lane;
  lane.cdnEndpoints = {cdnSessionEndpoint("buc-1", "cdn-a.example.net")};
  lane.cdnEdgeIps = {"192.0.2.80"};
  r.cdnLane = lane;
  return r;
}

// The server id is what startBridge looks up among the dialers. Host and TLS name are the same
// here, and the closing false says the entry is no relay.
ReconnectEndpoint cdnSessionEntry(std::string serverId = "buc-1") {
  return ReconnectEndpoint{std::move(serverId), kCdnTlsName, kCdnTlsName, 443, false};
}

// The bench with the request's dialers in the session.
struct CdnSessionBench : EngineBench {
  CdnSessionBench() : EngineBench(cdnSessionRequest()) {
    // The tests reach the proxy and the lane source through the handoff in parts->attempts, so it
    // is put in place before anything starts.
    useEngineHandoff();
    // The resolved addresses are passed in as a map, so the bench needs no resolver. This has to
    // come before start(), which fails for a server without a dialer.
    makeCdnDialers(parts->ctx, *session, *session->request.cdnLane, {{"cdn-a.example.net", {"192.0.2.81"}}});
  }
  // An empty result means the bridge is up and the attempt can go on; a value is the result that
  // ends the entry.
  std::optional<AttemptResult> start(std::string serverId = "buc-1") {
    return qb::testing::runFor(io, startBridge(parts->ctx, session, cdnSessionEntry(std::move(serverId))),
                               1min);
  }
  void stop() { qb::testing::runFor(io, stopBridge(parts->ctx, session), 1min); }
};

// Three endpoints give two dialers: the second "buc-1" endpoint shares its server id with the
// first and is passed over.
TEST(CdnSession, EachServerOfTheLaneGetsOneDialerOverItsFirstEndpoint) {
  EngineBench b(cdnSessionRequest());
  CdnLane lane;
  lane.cdnEndpoints = {cdnSessionEndpoint("buc-1", "cdn-a.example.net"),
                       cdnSessionEndpoint("buc-1", "cdn-later.example.net"),
                       cdnSessionEndpoint("buc-2", "cdn-b.example.net")};
  lane.cdnEdgeIps = {"192.0.2.80"};
  makeCdnDialers(b.parts->ctx, *b.session, lane, {{"cdn-a.example.net", {"192.0.2.81"}}});
  ASSERT_EQ(b.session->cdn.dialers.size(), 2u);
  const auto& first = b.session->cdn.dialers.at("buc-1")->settings();
  EXPECT_EQ(first.endpoint.hosts, std::vector<std::string>{"cdn-a.example.net"});
  EXPECT_EQ(first.resolved.at("cdn-a.example.net"), std::vector<std::string>{"192.0.2.81"});
  EXPECT_EQ(first.edgeIps, std::vector<std::string>{"192.0.2.80"});
  // The lane above sets none of the values from here on, so these checks pin what a dialer gets
  // without being told.
  EXPECT_TRUE(first.tls);
  EXPECT_EQ(first.stagger, 250ms);
  EXPECT_EQ(first.attemptTimeout, 8s);
  EXPECT_EQ(first.budget, 30s);
  EXPECT_EQ(first.reuseTimeout, 6s);
  // A name without an answer is there, with no addresses.
  EXPECT_TRUE(b.session->cdn.dialers.at("buc-2")->settings().resolved.at("cdn-b.example.net").empty());
}

// The lookup fails before a bridge is made or the guard is touched, so there is nothing to undo.
// The code is "server_unreachable", unlike the "internal" of a bridge that cannot start.
TEST(CdnSession, AnEntryWithoutADialerFailsWithoutABridge) {
  CdnSessionBench b;
  const auto result = b.start("buc-9");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::failed);
  EXPECT_EQ(result->code, std::optional<std::string>("server_unreachable"));
  EXPECT_EQ(result->message, std::optional<std::string>("WSS CDN: no endpoint for this server"));
  EXPECT_TRUE(b.bridges->made.empty());
  EXPECT_TRUE(b.bridges->guardCalls.empty());
  EXPECT_FALSE(b.session->cdn.bridge);
}

// Follows one bridge through its life: started, guarded, offered as proxy, reporting its route,
// stopped, and stopped once more.
TEST(CdnSession, AStartedBridgeIsGuardedCheckedAndBecomesTheClientsProxy) {
  CdnSessionBench b;
  ASSERT_FALSE(b.start());
  ASSERT_EQ(b.bridges->made.size(), 1u);
  // This refers to the fakes' own list, which still holds the bridge after the session has let go
  // of it. That is why its state can be read after the stop.
  const auto& bridge = b.bridges->made.front();
  EXPECT_TRUE(bridge->listening);
  EXPECT_EQ(bridge->dialer, b.session->cdn.dialers.at("buc-1"));
  EXPECT_EQ(b.bridges->guardPort, std::optional<int>(bridge->port()));
  EXPECT_EQ(b.session->cdn.bridge, bridge);

  // The proxy is worked out from the bridge in the session, so it exists only between start and
  // stop. User and password are the bridge's own.
  const auto proxy = b.parts->attempts.handoff->bridgeProxy(*b.session);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host(), "127.0.0.1");
  EXPECT_EQ(proxy->port(), bridge->port());
  EXPECT_EQ(proxy->username(), std::optional<std::string>(bridge->user()));
  EXPECT_EQ(proxy->password(), std::optional<std::string>(bridge->password()));

  // The lane target the bridge opened is what the status shows.
  LaneTarget target;
  target.host = "cdn-a.example.net";
  target.edge = "192.0.2.81";
  // The test calls the callback by hand in place of a real dial; it passes only if the start has
  // connected onRoute to the status.
  bridge->onRoute(target);
  EXPECT_EQ(b.parts->status.facts().laneTarget, std::optional<LaneTarget>(target));

  b.stop();
  EXPECT_FALSE(bridge->listening);
  EXPECT_EQ(b.bridges->guardPort, std::nullopt);
  EXPECT_FALSE(b.session->cdn.bridge);
  EXPECT_FALSE(b.parts->attempts.handoff->bridgeProxy(*b.session));
  // Stopping again does nothing.
  b.stop();
  EXPECT_EQ(bridge->stops, 1);
  // One call set the port at the start and one cleared it at the first stop. The second stop found
  // no bridge in the session and added none.
  EXPECT_EQ(b.bridges->guardCalls.size(), 2u);
}

// The guard is an extra, so the bridge stays when the guard cannot be loaded. A bridge that cannot
// listen, or whose port belongs to another process, ends the entry instead.
TEST(CdnSession, StartFailuresEndTheEntryAndGuardFailuresAreOnlyLogged) {
  struct Case {
    std::string name;
    std::function<void(FakeBridges&)> stage;
    std::optional<std::string> message;  // none: the bridge is in place
    std::string warning;
    // The expected calls in order, where an empty value clears the guard. A bridge that never
    // listened makes no call; a foreign port is found after the guard was set, so 41000 is
    // followed by a clearing call.
    std::vector<std::optional<int>> guardCalls;
  };
  const std::vector<Case> cases = {
      {"the bridge cannot listen",
       [](FakeBridges& f) { f.startError = "bind: address in use"; },
       "WSS CDN: the local bridge did not start (bind: address in use)",
       "",
       {}},
      {"the guard cannot be reloaded",
       [](FakeBridges& f) { f.guardError = "nft failed"; },
       std::nullopt,
       "WSS CDN bridge port guard not installed: nft failed",
       {41000}},
      {"someone else listens on the bridge's port",
       [](FakeBridges& f) { f.foreignPorts = {41000}; },
       "WSS CDN: the local bridge's port is not the helper's own (port 41000 is held by a process of uid "
       "1000); the VPN client was not pointed at it",
       "",
       {41000, std::nullopt}},
  };
  for (const auto& c : cases) {
    CdnSessionBench b;
    // The failure has to be staged before start(), which is where the bridge listens, the guard is
    // loaded and the port's owner is checked.
    c.stage(*b.bridges);
    const auto result = b.start();
    EXPECT_EQ(result.has_value(), c.message.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(result->outcome, Outcome::failed) << c.name;
      EXPECT_EQ(result->code, std::optional<std::string>("internal")) << c.name;
      EXPECT_EQ(result->message, c.message) << c.name;
      EXPECT_FALSE(b.session->cdn.bridge) << c.name;
      // This also covers the foreign port, where the bridge was already listening and has to be
      // stopped on the way out.
      EXPECT_EQ(b.bridges->listening(), 0) << c.name;
    } else {
      EXPECT_TRUE(b.session->cdn.bridge) << c.name;
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(b.log.has(LogLevel::warn, c.warning)) << c.name;
    }
    EXPECT_EQ(b.bridges->guardCalls, c.guardCalls) << c.name;
  }
}

// The two halves of a stop do not depend on each other: an error from the bridge must not keep the
// guard in place, and an error from the guard must not keep the bridge listening. An exception
// would leave b.stop() and fail the test.
TEST(CdnSession, AStopThatFailsStillTakesThePortOutOfTheGuardAndNeverThrows) {
  {
    CdnSessionBench b;
    ASSERT_FALSE(b.start());
    b.bridges->stopError = "pipes did not end";
    b.stop();
    EXPECT_TRUE(b.log.has(LogLevel::warn, "WSS CDN bridge did not stop cleanly: pipes did not end"));
    EXPECT_EQ(b.bridges->guardPort, std::nullopt);
    EXPECT_FALSE(b.session->cdn.bridge);
  }
  {
    CdnSessionBench b;
    ASSERT_FALSE(b.start());
    // Set after the start, so the port went into the guard normally and only its removal fails.
    b.bridges->guardError = "nft failed";
    b.stop();
    EXPECT_TRUE(b.log.has(LogLevel::warn, "WSS CDN bridge port guard not removed: nft failed"));
    EXPECT_EQ(b.bridges->listening(), 0);
  }
}

// The source address becomes known after the dialers are built, so it is handed to them later,
// through the handoff.
TEST(CdnSession, TheLaneDialsBindToTheSourceTheRouteStepFound) {
  CdnSessionBench b;
  b.parts->attempts.handoff->laneSource(*b.session, "192.0.2.10");
  EXPECT_EQ(b.session->cdn.dialers.at("buc-1")->source(), std::optional<std::string>("192.0.2.10"));
}

// The whole session through the engine.

TEST(CdnSession, ACdnwsSessionConnectsThroughTheBridgeAndTearsItDownAtDisconnect) {
  EngineHarness h;
  h.resolver->answers["cdn-a.example.net"] = {"192.0.2.81"};
  // The kill switch is on, so the last check can show that a disconnect asked for by the user
  // lifts the block.
  h.connect(cdnSessionRequest(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  ASSERT_EQ(h.bridges->made.size(), 1u);
  const auto& bridge = h.bridges->made.front();
  ASSERT_EQ(h.backend->connects.size(), 1u);
  const AccountSpec& account = h.backend->connects.front();
  ASSERT_TRUE(account.proxy);
  EXPECT_EQ(account.proxy->host(), "127.0.0.1");
  EXPECT_EQ(account.proxy->port(), bridge->port());
  EXPECT_EQ(account.proxy->password(), std::optional<std::string>(bridge->password()));
  EXPECT_EQ(h.bridges->guardPort, std::optional<int>(bridge->port()));
  EXPECT_TRUE(h.network->laneRouted);
  EXPECT_EQ(h.network->laneDestinations, (std::set<std::string>{"192.0.2.80", "192.0.2.81"}));
  ASSERT_TRUE(bridge->dialer);
  // The engine's route step has to fill this in; the test itself never sets a source.
  EXPECT_TRUE(bridge->dialer->source().has_value());
  const auto map = h.engine->statusMap(h.engine->currentStatus());
  ASSERT_TRUE(map.contains("transport"));
  EXPECT_EQ(map.at("transport").as_string(), "cdnws");

  h.run(h.engine->disconnect());
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_FALSE(bridge->listening);
  EXPECT_EQ(h.bridges->guardPort, std::nullopt);
  EXPECT_FALSE(h.network->laneRouted);
  EXPECT_FALSE(h.killSwitch->blocking());
}

TEST(CdnSession, ALaneTheCdnRefusesEndsTheEntryWithTheLaneErrorAndIsNotTriedAgain) {
  EngineHarness h;
  FakeHostScript deadClient;
  TunnelStatus offline;
  offline.phase = TunnelPhase::offline;
  offline.clientAlive = false;
  deadClient.statuses = {offline};
  h.backend->script(kCdnTlsName, deadClient);
  // The client can only tell that it is offline. The lane knows why, and its message has to be the
  // one that reaches the status.
  h.bridges->laneError = LaneError("WSS CDN: upgrade refused (HTTP 403)", 403);
  h.connect(cdnSessionRequest());
  ASSERT_TRUE(h.runUntil(S::error));
  EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("server_unreachable"));
  EXPECT_EQ(h.engine->currentStatus().errorMessage,
            std::optional<std::string>("WSS CDN: upgrade refused (HTTP 403)"));
  EXPECT_TRUE(h.log.has(LogLevel::warn, "buc-1: WSS CDN: upgrade refused (HTTP 403); not tried again"));
  EXPECT_EQ(h.bridges->listening(), 0);
}

// After a loss, a server whose lane the CDN refused is not tried again; the
// run ends once every server of the lane is refused.
TEST(CdnSession, AfterAConnectionServersTheCdnRefusesAreSkippedUntilNoneIsLeft) {
  EngineHarness h;
  h.resolver->answers["cdn-a.example.net"] = {"192.0.2.81"};
  h.resolver->answers["cdn-b.example.net"] = {"192.0.2.82"};
  ConnectRequest request = cdnSessionRequest();
  // The second server has the same TLS name, so the script set below applies to it as well.
  request.cdnLane->cdnEndpoints.push_back(cdnSessionEndpoint("buc-2", "cdn-b.example.net"));
  h.connect(request);
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_EQ(h.engine->currentStatus().serverId, std::optional<std::string>("buc-1"));
  // Taken before the loss, so the difference at the end counts only the connects made afterwards.
  const std::size_t connectsBefore = h.backend->connects.size();

  // From now on the CDN refuses every lane, and the client gets nowhere.
  FakeHostScript deadClient;
  TunnelStatus offline;
  offline.phase = TunnelPhase::offline;
  offline.clientAlive = false;
  deadClient.statuses = {offline, offline, offline, offline};
  // Script and lane error are set once the session is up, so they leave the first connect alone
  // and meet the reconnects.
  h.backend->script(kCdnTlsName, deadClient);
  h.bridges->laneError = LaneError("WSS CDN: upgrade refused (HTTP 403)", 403);
  h.backend->drop(1);
  ASSERT_TRUE(h.runUntil(S::error, 10min));

  EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("server_unreachable"));
  EXPECT_EQ(h.engine->currentStatus().errorMessage,
            std::optional<std::string>("WSS CDN: upgrade refused (HTTP 403)"));
  // Each server was tried once after the loss, and never again once refused.
  EXPECT_EQ(h.backend->connects.size() - connectsBefore, 2u);
  const auto warnings = h.log.texts(LogLevel::warn);
  for (const char* server : {"buc-1", "buc-2"}) {
    const std::string line = std::string(server) + ": WSS CDN: upgrade refused (HTTP 403); not tried again";
    // Exactly one line per server: a second would mean that a refused server had been tried again.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), 1) << server;
  }
  EXPECT_EQ(h.bridges->listening(), 0);
}

// The client would send the proxy's user and password to whoever holds the port. The check
// therefore has to come before the account command, which the empty list of connects shows.
TEST(CdnSession, ABridgePortHeldBySomeoneElseNeverReachesTheVpnClient) {
  EngineHarness h;
  h.resolver->answers["cdn-a.example.net"] = {"192.0.2.81"};
  h.bridges->foreignPorts = {41000};
  h.connect(cdnSessionRequest());
  ASSERT_TRUE(h.runUntil(S::error));
  EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("internal"));
  EXPECT_TRUE(h.backend->connects.empty());
  EXPECT_TRUE(h.log.hasPrefix(LogLevel::error, "WSS CDN bridge port 41000 is not the helper's own"));
  EXPECT_EQ(h.bridges->listening(), 0);
  EXPECT_EQ(h.bridges->guardPort, std::nullopt);
}

TEST(CdnSession, AStopThatGivesUpOnTheRunStillTakesTheBridgeDown) {
  EngineHarness h;
  h.resolver->answers["cdn-a.example.net"] = {"192.0.2.81"};
  // The account command outlasts the stop's wait and ignores the cancel.
  FakeHostScript slow;
  // 60 s is well past the 20 s the stop waits for the run, so the stop has to clean up while the
  // command is still going.
  slow.connectDelay = 60s;
  h.backend->script(kCdnTlsName, slow);
  h.connect(cdnSessionRequest());
  // Two seconds in, the bridge is already listening and the account command is still waiting,
  // which is the moment this test needs.
  h.advance(2s);
  ASSERT_EQ(h.bridges->listening(), 1);
  // Started without waiting for its end, so the test can watch the state while the stop is still
  // running.
  auto stop = h.start(h.engine->disconnect());
  ASSERT_TRUE(h.runUntil(S::disconnected, 30s));
  EXPECT_TRUE(stop->done);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "session did not stop within 20 s; cleaning up without it"));
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_EQ(h.bridges->listening(), 0);
  EXPECT_EQ(h.bridges->guardPort, std::nullopt);
  EXPECT_FALSE(h.network->laneRouted);
  // The run's late end changes nothing more.
  const auto emitted = h.emitted.size();
  // The command began within the first 2 s and ends by about 62 s. The stop gave up about 20 s
  // after it was asked, near 22 s, so another 60 s takes the clock past that end.
  h.advance(60s);
  EXPECT_EQ(h.emitted.size(), emitted);
}

}  // namespace
}  // namespace qb::helper
