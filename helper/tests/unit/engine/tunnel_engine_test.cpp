#include "helper/engine/tunnel_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

const std::string kSuperseded = "connect superseded by a newer stop or connect: not started";

std::size_t count(const LogCapture& log, LogLevel level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& t : log.texts(level)) n += t == text;
  return n;
}

TEST(TunnelEngine, TwoConnectsDuringRecoveryStartOnlyTheSecond) {
  EngineHarness h;
  h.network->hang("recoverAfterCrash");
  // Recovery gives up waiting for the step after 45 s; the gate stays shut
  // until the step really ends.
  h.run(h.engine->recover());
  EXPECT_TRUE(h.log.has(LogLevel::warn, "network cleanup failed: timed out"));
  EXPECT_TRUE(h.engine->lifecycle().recovering());

  auto first = h.connect(EngineHarness::request(false, "198.51.100.7"));
  auto second = h.connect(EngineHarness::request(false, "203.0.113.5"));
  h.advance(10min);
  EXPECT_FALSE(first->done || second->done);
  EXPECT_TRUE(h.backend->connects.empty());

  h.network->release("recoverAfterCrash");
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_TRUE(first->done && second->done);
  EXPECT_FALSE(first->error || second->error);
  EXPECT_EQ(count(h.log, LogLevel::info, kSuperseded), 1u);
  ASSERT_EQ(h.backend->connects.size(), 1u);
  EXPECT_EQ(h.backend->connects[0].host, "203.0.113.5");
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connected}));
}

TEST(TunnelEngine, ADisconnectWaitsForRecoveryAtMost45Seconds) {
  EngineHarness h;
  h.network->hang("recoverAfterCrash");
  h.run(h.engine->recover());
  auto stop = h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  h.advance(44s);
  EXPECT_FALSE(stop->done);
  h.advance(1s);
  EXPECT_TRUE(stop->done);
  EXPECT_FALSE(stop->error);
  EXPECT_TRUE(h.engine->lifecycle().recovering());
  EXPECT_TRUE(h.emitted.empty());
  h.network->release("recoverAfterCrash");
  h.settle();
  EXPECT_FALSE(h.engine->lifecycle().recovering());
}

TEST(TunnelEngine, AStopWhileAConnectWaitsForTheOldTeardownStartsNothing) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));

  h.network->hang("stopDhcp");
  auto replacing = h.connect(EngineHarness::request(false, "203.0.113.5"));
  h.settle();
  EXPECT_EQ(h.emitted.back().state, S::disconnecting);
  auto stop = h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  EXPECT_FALSE(replacing->done || stop->done);

  h.network->release("stopDhcp");
  h.settle();
  EXPECT_TRUE(replacing->done && stop->done);
  EXPECT_FALSE(replacing->error || stop->error);
  EXPECT_EQ(count(h.log, LogLevel::info, kSuperseded), 1u);
  EXPECT_EQ(h.backend->connects.size(), 1u);
  EXPECT_EQ(h.engine->session(), nullptr);
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connected, S::disconnecting, S::disconnecting,
                                        S::disconnected}));
  EXPECT_TRUE(h.network->clean());
}

TEST(TunnelEngine, DisconnectWithoutASessionRemovesLeftoverRulesAndEmitsNothingMore) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  ASSERT_TRUE(h.killSwitch->blocking());
  ASSERT_TRUE(h.store->stored.has_value());

  // The firewall refuses the removal at the end of the session: the block
  // outlives it, and the harness sees that the disconnected status lies.
  h.killSwitch->failRemove();
  h.run(h.engine->disconnect());
  EXPECT_TRUE(h.log.has(LogLevel::warn, "teardown kill switch failed: the firewall refused the rule set"));
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  const auto violations = h.takeViolations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("a block stands that is not held"), std::string::npos) << violations[0];

  h.killSwitch->failRemove(nullptr);
  const std::size_t statuses = h.emitted.size();
  h.run(h.engine->disconnect());
  h.settle();
  EXPECT_EQ(h.emitted.size(), statuses);
  EXPECT_TRUE(h.log.has(LogLevel::info, "removing kill switch rules left by an earlier session"));
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.engine->killSwitch().active());
}

TEST(TunnelEngine, TheTransportSelectionFollowsWhatTheClientTakes) {
  struct Case {
    bool selectable;
    std::optional<int> mask;
    bool tcpOnly;
    bool wantTcpOnly;
    std::optional<int> wantMask;
    std::string logTail;
  };
  const std::vector<Case> cases = {
      {true, 1, false, true, std::nullopt, " (tcp only)"},
      // The race leaves UDP to the direct R-UDP try; a client that takes no
      // selection races TCP alone.
      {true, 6, false, false, 4, " (transports udp,dns)"},
      {true, 6, true, true, std::nullopt, " (tcp only)"},
      {false, 6, false, true, std::nullopt, ""},
      {false, 1, false, true, std::nullopt, ""},
      {false, std::nullopt, true, true, std::nullopt, " (tcp only)"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.backend->build.transportSelect = c.selectable;
    const auto request = EngineHarness::request();
    h.connect(request, c.mask, c.tcpOnly);
    ASSERT_TRUE(h.runUntil(S::connected));
    const std::string where = "selectable " + std::to_string(c.selectable) + ", mask " +
                              (c.mask ? std::to_string(*c.mask) : "none") + ", tcpOnly " +
                              std::to_string(c.tcpOnly);
    ASSERT_EQ(h.backend->connects.size(), 1u) << where;
    EXPECT_EQ(h.backend->connects[0].tcpOnly, c.wantTcpOnly) << where;
    EXPECT_EQ(h.backend->connects[0].transports, c.wantMask) << where;
    EXPECT_TRUE(h.log.has(LogLevel::info, "connect requested: " + request.toString() + c.logTail)) << where;
  }
}

TEST(TunnelEngine, AHeldBlockIsReportedOnlyOnErrorReconnectingAndDisconnected) {
  EngineHarness h;
  const KillSwitchRules rules{"vpn_vpn", {"198.51.100.7"}, std::nullopt};
  h.store->stored = KillSwitchIntent{rules, {}};
  h.run(h.engine->recover());
  ASSERT_EQ(h.states(), std::vector<S>{S::reconnecting});
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.engine->killSwitchHeld());
  EXPECT_EQ(h.engine->statusMap(h.engine->currentStatus()).at("killSwitchHeld"), true);

  // A kill-switch connect refused by the server: the stored block stays and
  // is held again on the error status.
  h.backend->script("198.51.100.7", FakeHostScript::refusing(9, "User authentication failed"));
  h.killSwitch->hold(FakeKillSwitch::Op::apply);
  h.connect(EngineHarness::request(true));
  h.settle();
  EXPECT_EQ(h.emitted.back().state, S::connecting);
  EXPECT_FALSE(h.engine->killSwitchHeld());
  EXPECT_FALSE(h.engine->statusMap(h.emitted.back()).contains("killSwitchHeld"));
  EXPECT_EQ(h.killSwitch->removes, 0);
  h.killSwitch->release(FakeKillSwitch::Op::apply);

  ASSERT_TRUE(h.runUntil(S::error));
  const VpnStatus& failed = h.engine->currentStatus();
  EXPECT_EQ(failed.errorCode, std::optional<std::string>("auth_failed"));
  EXPECT_EQ(failed.errorMessage, std::optional<std::string>("User authentication failed"));
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.engine->killSwitchHeld());
  EXPECT_EQ(h.engine->statusMap(failed).at("killSwitchHeld"), true);

  // The user's stop lifts it.
  const AutoIntent intent = h.run(h.engine->stop());
  EXPECT_EQ(intent.hostEpoch, h.engine->hostEpoch());
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.engine->killSwitchHeld());
  EXPECT_FALSE(h.engine->statusMap(h.emitted.back()).contains("killSwitchHeld"));
}

TEST(TunnelEngine, ARunThatDoesNotComeUpEndsInItsCodedErrorWithTheHostTornDown) {
  struct Case {
    std::string name;
    std::function<void(EngineHarness&)> script;
    std::string code;
    std::string message;
  };
  const std::string host = "198.51.100.7";
  const std::vector<Case> cases = {
      {"bad password",
       [&](EngineHarness& h) { h.backend->script(host, FakeHostScript::refusing(9, "bad login")); },
       "auth_failed", "bad login"},
      {"terminal without a cause",
       [&](EngineHarness& h) { h.backend->script(host, FakeHostScript::refusing(20, "")); }, "sessions_limit",
       "login refused by the server"},
      {"busy", [&](EngineHarness& h) { h.backend->script(host, FakeHostScript::refusing(15, "too busy")); },
       "server_busy", "too busy"},
      {"certificate",
       [&](EngineHarness& h) { h.backend->script(host, FakeHostScript::refusing(85, "bad cert")); },
       "internal", "tls: bad cert"},
      {"client error",
       [&](EngineHarness& h) {
         FakeHostScript s;
         s.connectError = "AccountProxy failed";
         h.backend->script(host, s);
       },
       "proxy_failed", "AccountProxy failed"},
      {"client not ready", [&](EngineHarness& h) { h.backend->prepareError = "vpnclient did not start"; },
       "internal", "vpnclient did not start"},
      {"no lease", [&](EngineHarness& h) { h.network->offer.reset(); }, "server_unreachable",
       "no DHCP lease from the VPN"},
      {"no route", [&](EngineHarness& h) { h.network->route.reset(); }, "server_unreachable",
       "no network (no default route)"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    c.script(h);
    h.connect(EngineHarness::request());
    ASSERT_TRUE(h.runUntil(S::error)) << c.name;
    const VpnStatus& failed = h.engine->currentStatus();
    EXPECT_EQ(failed.serverId, std::optional<std::string>("buc-1")) << c.name;
    EXPECT_EQ(failed.errorCode, c.code) << c.name;
    EXPECT_EQ(failed.errorMessage, c.message) << c.name;
    EXPECT_TRUE(h.network->clean()) << c.name;
    EXPECT_EQ(h.engine->session(), nullptr) << c.name;
    EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::error})) << c.name;
  }
}

TEST(TunnelEngine, AKillSwitchConnectKeepsTheBlockAcrossTheSwitch) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  h.connect(EngineHarness::request(true, "203.0.113.5"));
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_EQ(h.killSwitch->removes, 0);
  EXPECT_TRUE(h.log.has(LogLevel::info, "kill switch stays on: the user did not disconnect"));
  ASSERT_TRUE(h.killSwitch->rules().has_value());
  EXPECT_EQ(h.killSwitch->rules()->allowedIps, (std::set<std::string>{"203.0.113.5"}));

  // Without the kill switch the next connect lifts it before it dials.
  h.connect(EngineHarness::request(false));
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
}

TEST(TunnelEngine, ASessionThatIgnoresItsStopIsAbandonedAndCleanedUpFor) {
  EngineHarness h;
  h.backend->script("198.51.100.7", FakeHostScript::hanging());
  // The run is stuck in a call that does not listen to its cancel.
  h.network->hang("checkSetup");
  h.connect(EngineHarness::request());
  h.settle();
  auto stop = h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  h.advance(19s);
  EXPECT_FALSE(stop->done);
  h.advance(1s);
  h.settle();
  EXPECT_TRUE(stop->done);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "session did not stop within 20 s; cleaning up without it"));
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::disconnecting, S::disconnected}));

  // Its late end changes nothing.
  h.network->release("checkSetup");
  h.advance(1min);
  EXPECT_EQ(h.states().size(), 3u);
  EXPECT_TRUE(h.backend->connects.empty());
}

TEST(TunnelEngine, AShutdownKeepsAStoredBlockForTheNextStartAndClosesTheStream) {
  EngineHarness h;
  h.engine->warmUp();
  h.settle();
  EXPECT_TRUE(h.log.has(LogLevel::info, "vpnclient ready in 0 ms (warm-up)"));
  EXPECT_EQ(h.killSwitch->prepares, 1);

  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  h.run(h.engine->shutdown());
  EXPECT_TRUE(h.log.has(LogLevel::info, "kill switch stays on across the stop (not disconnected)"));
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.store->stored.has_value());
  EXPECT_EQ(h.backend->shutdowns, 1);
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connected, S::disconnecting, S::disconnected}));
  EXPECT_TRUE(h.engine->killSwitchHeld());
  EXPECT_TRUE(h.engine->publisher().closed());
}

TEST(TunnelEngine, TheRequestsPasswordIsMaskedInStatusTexts) {
  EngineHarness h;
  auto request = EngineHarness::request();
  request.password = "hunter2-secret";
  h.backend->script("198.51.100.7", FakeHostScript::refusing(9, "login hunter2-secret refused"));
  h.connect(request);
  ASSERT_TRUE(h.runUntil(S::error));
  const auto map = h.engine->statusMap(h.engine->currentStatus());
  EXPECT_EQ(std::string(map.at("errorMessage").as_string()).find("hunter2-secret"), std::string::npos)
      << map.at("errorMessage");
}

TEST(TunnelEngine, EachStartHasItsOwnEpochAndTheBuildIs102) {
  EngineHarness a;
  EngineHarness b;
  const std::regex hex16("^[0-9a-f]{16}$");
  EXPECT_TRUE(std::regex_match(a.engine->hostEpoch(), hex16)) << a.engine->hostEpoch();
  EXPECT_TRUE(std::regex_match(b.engine->hostEpoch(), hex16)) << b.engine->hostEpoch();
  EXPECT_NE(a.engine->hostEpoch(), b.engine->hostEpoch());
  EXPECT_EQ(a.engine->engineBuild(), 102);
}

}  // namespace
}  // namespace qb::helper
