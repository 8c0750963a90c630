/*
 * Drives the engine against a fake backend, network, firewall, resolver and store, and checks
 * which statuses it emits and what it leaves on the host. A test first sets faults or holds on the
 * fakes, then makes a call: run waits for its end, while start and connect leave it pending so
 * that other calls can come in between. Time limits are checked by moving the clock to just short
 * of them and then onto them. Most expectations turn on two facts that can differ: whether the
 * firewall blocks now, and whether the store holds the intent to block again.
 */
#include "helper/engine/tunnel_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

#include "helper/engine/engine_refusal.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "helper/testing/engine_harness.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

// The exact line logged for a connect that was dropped while it waited. The dropped call itself
// ends without an error, so this line is how the tests notice it.
const std::string kSuperseded = "connect superseded by a newer stop or connect: not started";

// Counts lines equal to the text, so that a message logged twice is caught. Each comparison gives
// a bool, which adds 0 or 1.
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
  EXPECT_TRUE(h.view().lifecycle().recovering());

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

// A disconnect shares the gate with connects but does not wait for as long as the stuck step
// lasts. At 45 s it returns without an error, and with no session to end it emits no status, while
// recovery itself goes on.
TEST(TunnelEngine, ADisconnectWaitsForRecoveryAtMost45Seconds) {
  EngineHarness h;
  h.network->hang("recoverAfterCrash");
  h.run(h.engine->recover());
  // The lambda drops the value that stop yields. It takes the engine as a parameter and captures
  // nothing, because parameters are kept in the coroutine frame, while captures would go with the
  // temporary lambda before the coroutine is done.
  auto stop = h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  h.advance(44s);
  EXPECT_FALSE(stop->done);
  h.advance(1s);
  EXPECT_TRUE(stop->done);
  EXPECT_FALSE(stop->error);
  EXPECT_TRUE(h.view().lifecycle().recovering());
  EXPECT_TRUE(h.emitted.empty());
  h.network->release("recoverAfterCrash");
  h.settle();
  EXPECT_FALSE(h.view().lifecycle().recovering());
}

// A connect that replaces a session waits for the old teardown, which hangs here in stopDhcp. A
// stop that comes in during this wait must win, or the user would be connected again right after
// disconnecting.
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
  // This one dial belongs to the first session; the replacing connect was dropped when its wait
  // ended.
  EXPECT_EQ(h.backend->connects.size(), 1u);
  EXPECT_EQ(h.view().session(), nullptr);
  // Two disconnecting in a row are right: one is out before the stop is called, and another
  // follows it.
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connected, S::disconnecting, S::disconnecting,
                                        S::disconnected}));
  EXPECT_TRUE(h.network->clean());
}

// Two disconnects in turn. The first ends the session but cannot remove the block; the second
// finds no session and has just the rules and the stored intent to clear.
TEST(TunnelEngine, DisconnectWithoutASessionRemovesLeftoverRulesAndEmitsNothingMore) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  ASSERT_TRUE(h.killSwitch->blocking());
  ASSERT_TRUE(h.store->stored.has_value());

  // The firewall refuses the removal at the end of the session: the block
  // outlives it, the disconnect's answer says so, and the disconnected
  // status reports the block as held instead of lying.
  h.killSwitch->failRemove();
  EXPECT_THROW(h.run(h.engine->disconnect()), EngineRefusal);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "teardown kill switch failed: the firewall refused the rule set"));
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_EQ(h.engine->statusMap(h.emitted.back()).at("killSwitchHeld"), true);
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.store->stored.has_value());
  EXPECT_TRUE(h.view().killSwitch().active());

  // The null argument lifts the refusal. The statuses are counted before the second disconnect,
  // which has no session to end and so must add none.
  h.killSwitch->failRemove(nullptr);
  const std::size_t statuses = h.emitted.size();
  h.run(h.engine->disconnect());
  h.settle();
  EXPECT_EQ(h.emitted.size(), statuses);
  EXPECT_TRUE(h.log.has(LogLevel::info, "removing kill switch rules left by an earlier session"));
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.view().killSwitch().active());
}

// Checks how the caller's mask and tcpOnly flag become what the backend is told. Mask 1 is TCP and
// 6 is UDP with DNS; taking UDP, bit 2, out of 6 leaves 4 for the race, while the log still names
// both. The tcpOnly flag wins over a mask, and no mask is passed on when TCP runs alone.
TEST(TunnelEngine, TheTransportSelectionFollowsWhatTheClientTakes) {
  struct Case {
    bool selectable;
    std::optional<int> mask;
    bool tcpOnly;
    bool wantTcpOnly;
    std::optional<int> wantMask;
    // Empty when TCP alone follows from the client's build and not from the caller: a client
    // without selection given mask 6 dials TCP only, yet the line gets no tail. With tcpOnly set
    // by the caller the tail is there on such a client too.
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

// A held block is one that stands without a run behind it. During a connect the flag goes away
// although the rules still block, and it comes back when the run ends in an error, so clients can
// tell a block to be lifted from one that a run is using.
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
  // Holding the apply freezes the run in connecting, so that the status in between can be read.
  // The old block must not be removed to make room for the new one, since that would open a gap.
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
  // The intent that stop yields bears this engine's epoch, the same one that a separate read of
  // hostIntent gives.
  EXPECT_EQ(intent.hostEpoch, h.engine->hostIntent().hostEpoch);
  EXPECT_EQ(h.emitted.back().state, S::disconnected);
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.engine->killSwitchHeld());
  EXPECT_FALSE(h.engine->statusMap(h.emitted.back()).contains("killSwitchHeld"));
}

// The text kept for "currentStatus" is, at every moment, the map the status
// and its facts give then: through a held block, a connect, the ticks and
// their facts, and the stop.
TEST(TunnelEngine, TheKeptStatusTextIsTheCurrentMapAtEveryMoment) {
  EngineHarness h;
  int compared = 0;
  // Reads the text twice, because the first read may build it and the second may return the kept
  // one. Both must equal a map written afresh.
  auto same = [&](const std::string& where) {
    ++compared;
    const std::string fresh = json::write(h.engine->statusMap(h.engine->currentStatus()));
    EXPECT_EQ(h.engine->currentStatusText(), fresh) << where;
    EXPECT_EQ(h.engine->currentStatusText(), fresh) << where << ", asked again";
  };
  same("idle");
  const KillSwitchRules rules{"vpn_vpn", {"198.51.100.7"}, std::nullopt};
  h.store->stored = KillSwitchIntent{rules, {}};
  h.run(h.engine->recover());
  same("a held block after recovery");
  h.connect(EngineHarness::request(true));
  h.settle();
  same("connecting");
  ASSERT_TRUE(h.runUntil(S::connected));
  same("connected");
  // 40 steps of 250 ms cover 10 s of a connected session, so facts that change without a new state
  // are compared as well.
  for (int i = 0; i < 40; ++i) {
    h.advance(250ms);
    same("connected, step " + std::to_string(i));
  }
  h.run(h.engine->stop());
  same("stopped");
  // The five named moments and the 40 steps make 45 comparisons; a loop that did not run would
  // leave 5.
  EXPECT_GT(compared, 40);
}

TEST(TunnelEngine, ARunThatDoesNotComeUpEndsInItsCodedErrorWithTheHostTornDown) {
  // A refusal ends the run on the first server; any other failure moves on
  // to the second, which fails the same way here.
  struct Case {
    // Names the row in each failure message, since all rows share the checks below.
    std::string name;
    // Called once for each host. Rows that change the backend's or the network's general answers
    // ignore the host and just set the same thing twice.
    std::function<void(EngineHarness&, const std::string&)> script;
    std::string code;
    std::string message;
    // Decides both the server named in the error and the history: buc-2 after two connecting
    // statuses, or buc-1 after a single one.
    bool bothTried;
  };
  const std::vector<std::string> hosts = {"198.51.100.7", "198.51.100.8"};
  const std::vector<Case> cases = {
      {"bad password",
       [](EngineHarness& h, const std::string& host) {
         h.backend->script(host, FakeHostScript::refusing(9, "bad login"));
       },
       "auth_failed", "bad login", false},
      {"terminal without a cause",
       [](EngineHarness& h, const std::string& host) {
         // The server gives no text here, so the engine puts in its own, "login refused by the
         // server". The code sessions_limit still follows from the number 20.
         h.backend->script(host, FakeHostScript::refusing(20, ""));
       },
       "sessions_limit", "login refused by the server", false},
      {"busy",
       [](EngineHarness& h, const std::string& host) {
         // A busy server says nothing about the next one, so unlike a refused login this moves on
         // to the second host.
         h.backend->script(host, FakeHostScript::refusing(15, "too busy"));
       },
       "server_busy", "too busy", true},
      {"certificate",
       [](EngineHarness& h, const std::string& host) {
         // The run goes on to the second server here too, and the client's text reaches the user
         // with "tls: " in front of it.
         h.backend->script(host, FakeHostScript::refusing(85, "bad cert"));
       },
       "internal", "tls: bad cert", true},
      {"client error",
       [](EngineHarness& h, const std::string& host) {
         // Here the connect call itself fails with a text and no numbered refusal, and the code
         // must still come out as proxy_failed.
         FakeHostScript s;
         s.connectError = "AccountProxy failed";
         h.backend->script(host, s);
       },
       "proxy_failed", "AccountProxy failed", true},
      {"client not ready",
       [](EngineHarness& h, const std::string&) { h.backend->prepareError = "vpnclient did not start"; },
       "engine_missing", "vpnclient did not start", false},
      {"no lease", [](EngineHarness& h, const std::string&) { h.network->offer.reset(); },
       "server_unreachable", "no DHCP lease from the VPN", true},
      {"no route", [](EngineHarness& h, const std::string&) { h.network->route.reset(); },
       "server_unreachable", "no network (no default route)", true},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    for (const auto& host : hosts) c.script(h, host);
    h.connect(EngineHarness::request());
    ASSERT_TRUE(h.runUntil(S::error)) << c.name;
    const VpnStatus& failed = h.engine->currentStatus();
    EXPECT_EQ(failed.serverId, std::optional<std::string>(c.bothTried ? "buc-2" : "buc-1")) << c.name;
    EXPECT_EQ(failed.errorCode, c.code) << c.name;
    EXPECT_EQ(failed.errorMessage, c.message) << c.name;
    // Whatever a failed run changed on the host must be undone, also in rows such as the missing
    // lease, where the run got as far as the tunnel.
    EXPECT_TRUE(h.network->clean()) << c.name;
    EXPECT_EQ(h.view().session(), nullptr) << c.name;
    const std::vector<S> expected = c.bothTried ? std::vector<S>{S::connecting, S::connecting, S::error}
                                                : std::vector<S>{S::connecting, S::error};
    EXPECT_EQ(h.states(), expected) << c.name;
  }
}

// Moving between servers with the kill switch on both sides must leave no moment without a block.
// The rules are replaced in place, which the removal count of 0 shows; the last part then turns
// the kill switch off and expects block and intent to go.
TEST(TunnelEngine, AKillSwitchConnectKeepsTheBlockAcrossTheSwitch) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  h.connect(EngineHarness::request(true, "203.0.113.5"));
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_EQ(h.killSwitch->removes, 0);
  EXPECT_TRUE(h.log.has(LogLevel::info, "kill switch stays on: the user did not disconnect"));
  ASSERT_TRUE(h.killSwitch->rules().has_value());
  // Both servers of the new request, primary and fallback, pass the block.
  EXPECT_EQ(h.killSwitch->rules()->allowedIps, (std::set<std::string>{"198.51.100.8", "203.0.113.5"}));

  // Without the kill switch the next connect lifts it before it dials.
  h.connect(EngineHarness::request(false));
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
}

// The removal is held so that the order becomes visible. If the new run did not wait for it, a
// second connect would show up in the backend while the removal is still pending.
TEST(TunnelEngine, AConnectWithoutTheKillSwitchLiftsTheHeldBlockBeforeItDials) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  h.killSwitch->hold(FakeKillSwitch::Op::remove);
  h.connect(EngineHarness::request(false, "203.0.113.5"));
  h.settle();
  h.advance(1s);
  // The old teardown is lifting the block; the new run has not dialled.
  EXPECT_TRUE(h.killSwitch->pending(FakeKillSwitch::Op::remove));
  // The one connect counted here is the first session's.
  EXPECT_EQ(h.backend->connects.size(), 1u);
  h.killSwitch->release(FakeKillSwitch::Op::remove);
  ASSERT_TRUE(h.runUntil(S::connected));
  ASSERT_EQ(h.backend->connects.size(), 2u);
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.view().killSwitch().active());
}

// The block is put up directly in the fake firewall, then the engine's own apply is refused.
// Because the state afterwards reads on, the engine must treat traffic as blocked: the run ends in
// an error, and the block is reported as held so that the user can lift it.
TEST(TunnelEngine, AnApplyThatFailsWhileTheBlockReadsOnFailsTheRunAndKeepsTheBlockHeld) {
  EngineHarness h;
  h.killSwitch->setBlock(KillSwitchRules{"vpn_vpn", {}, std::nullopt});
  h.killSwitch->failApply();
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::error));
  const VpnStatus& failed = h.engine->currentStatus();
  EXPECT_EQ(failed.errorCode, std::optional<std::string>("internal"));
  EXPECT_EQ(failed.errorMessage, std::optional<std::string>(
                                     "kill switch could not be applied: the firewall refused the rule set"));
  // Nothing is dialled once the apply has failed, as the requested rules are not in force.
  EXPECT_TRUE(h.backend->connects.empty());
  EXPECT_TRUE(h.view().killSwitch().blockOn());
  EXPECT_EQ(h.view().killSwitch().lastBlockState(), KillSwitchState::on);
  // The intent was stored before the apply: the block stays and is held.
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.engine->killSwitchHeld());
}

// The session is over by the time stop throws, so the exception does not mean "still connected":
// it tells the caller that traffic stays blocked. The intent stays stored and the removal stays
// pending until a later stop gets it through.
TEST(TunnelEngine, ADisconnectWhoseRemovalFailsIsToldSoAndTheNextStopRetries) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(S::connected));
  h.killSwitch->failRemove();
  try {
    h.run(h.engine->stop());
    // Reached only when stop did not throw; without this line a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "the stop reported a clean disconnect";
  } catch (const EngineRefusal& e) {
    EXPECT_EQ(e.code(), "internal");
    EXPECT_EQ(
        e.message(),
        "disconnected, but the kill switch could not be removed and still blocks: the firewall refused the "
        "rule set");
  }
  EXPECT_TRUE(h.engine->killSwitchHeld());
  EXPECT_TRUE(h.store->stored.has_value());

  // A connect that asks for the kill switch keeps it, one that does not
  // tries the removal again first.
  h.killSwitch->failRemove(nullptr);
  // Read after the failed attempt, so the increase by one below is the retry alone.
  const int removes = h.killSwitch->removes;
  h.run(h.engine->stop());
  EXPECT_EQ(h.killSwitch->removes, removes + 1);
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_FALSE(h.engine->killSwitchHeld());
  EXPECT_FALSE(h.store->stored.has_value());
  EXPECT_FALSE(h.view().killSwitch().removalPending());
}

// The names are resolved before the block goes up, since the block also shuts out DNS. The
// addresses found are then used twice: as the allowed set of the rules, and stored under their
// names for a start that can no longer ask.
TEST(TunnelEngine, ARunResolvesItsNamesAtOnceAndBlocksAllButTheirAddresses) {
  EngineHarness h;
  ConnectRequest r = EngineHarness::request(true, "vpn.example.net");
  r.fallback.host = "vpn2.example.net";
  // Two addresses for one name: both must pass the block, because either may be dialled. With the
  // one of the fallback that makes three allowed addresses.
  h.resolver->answers["vpn.example.net"] = {"203.0.113.10", "203.0.113.11"};
  h.resolver->answers["vpn2.example.net"] = {"203.0.113.12"};
  h.connect(r);
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_EQ(h.resolver->asked, (std::vector<std::string>{"vpn.example.net", "vpn2.example.net"}));
  ASSERT_TRUE(h.killSwitch->rules().has_value());
  EXPECT_EQ(h.killSwitch->rules()->allowedIps,
            (std::set<std::string>{"203.0.113.10", "203.0.113.11", "203.0.113.12"}));
  // Only the session's own transport reaches them: TCP to the entries'
  // port, UDP; no DNS or ICMP carrier on a build without transport selection.
  const ServerDoor door{
      {{"203.0.113.10", {443}}, {"203.0.113.11", {443}}, {"203.0.113.12", {443}}}, true, false, false, {}};
  EXPECT_EQ(h.killSwitch->rules()->door, door);
  ASSERT_TRUE(h.store->stored.has_value());
  EXPECT_EQ(h.store->stored->hosts.at("vpn.example.net"),
            (std::vector<std::string>{"203.0.113.10", "203.0.113.11"}));
  EXPECT_TRUE(h.log.has(LogLevel::info, "ready to connect in 0.0 s (kill switch applied)"));

  // After a restart the held block keeps DNS out: the stored addresses
  // serve the next connect without asking.
  EngineHarness again;
  // The second engine gets the stored intent but no resolver answers, so a lookup would find
  // nothing. Reaching connected therefore proves that the stored addresses were used.
  again.store->stored = h.store->stored;
  again.run(again.engine->recover());
  ASSERT_TRUE(again.engine->killSwitchHeld());
  again.connect(r);
  ASSERT_TRUE(again.runUntil(S::connected));
  EXPECT_TRUE(again.resolver->asked.empty());
  EXPECT_TRUE(again.log.has(LogLevel::info, "resolving " + qbAddrTag("vpn.example.net") +
                                                " from the stored kill switch addresses"));
  EXPECT_EQ(again.killSwitch->rules()->allowedIps,
            (std::set<std::string>{"203.0.113.10", "203.0.113.11", "203.0.113.12"}));
  // The first applied set is what recovery put up, while rules() gives what the connect left in
  // force. Both must limit the addresses to the same ports.
  EXPECT_EQ(again.killSwitch->applied.front().door, door) << "the held block of the stored intent";
  EXPECT_EQ(again.killSwitch->rules()->door, door);
}

// Names, proxy and client build are checked at the start of a run, before firewall and routes are
// changed, so a failure here has nothing to undo. The requests ask for the kill switch, which is
// why zero applies means something.
TEST(TunnelEngine, ARunWhoseNamesDoNotResolveOrWhoseClientIsUnsafeEndsBeforeTheHostIsTouched) {
  struct Case {
    std::string name;
    std::function<void(EngineHarness&, ConnectRequest&)> script;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no server resolves",
       [](EngineHarness&, ConnectRequest& r) {
         // The resolver has no answer set for either name, so both servers drop out and the run
         // has nowhere to go.
         r.primary.host = "vpn.example.net";
         r.fallback.host = "vpn2.example.net";
       },
       "server_unreachable", "VPN servers cannot be resolved"},
      {"the proxy does not resolve",
       [](EngineHarness&, ConnectRequest& r) { r.proxy = ProxyConfig("proxy.example.net", 3128); },
       "proxy_failed", "proxy host cannot be resolved"},
      {"the client cannot verify server names",
       [](EngineHarness& h, ConnectRequest&) { h.backend->build.serverName = false; }, "internal",
       "tls: the VPN client cannot verify the server name; reinstall or update the app"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    ConnectRequest r = EngineHarness::request(true);
    // The script comes after the default request is built, because it may change the request as
    // well as the harness.
    c.script(h, r);
    h.connect(r);
    ASSERT_TRUE(h.runUntil(S::error)) << c.name;
    const VpnStatus& failed = h.engine->currentStatus();
    EXPECT_EQ(failed.errorCode, c.code) << c.name;
    EXPECT_EQ(failed.errorMessage, c.message) << c.name;
    EXPECT_TRUE(h.backend->connects.empty()) << c.name;
    EXPECT_EQ(h.killSwitch->applies, 0) << c.name;
    EXPECT_TRUE(h.network->clean()) << c.name;
  }
}

// Builds a direct entry on port 443 unless another kind is given. The dial name fills two members
// and is therefore copied: a move at the first use would leave the second with a moved-from
// string.
Candidate engineTestCandidate(std::string server, std::string dial,
                              EndpointKind kind = EndpointKind::directName) {
  Candidate c;
  c.endpoint = ServerEndpoint{std::move(server), dial, dial, kind};
  c.port = 443;
  return c;
}

// Three cases, each with a harness of its own so that answers, rules and statuses do not mix:
// entries that partly resolve, entries that the kill switch rules out, and a request that goes
// through a proxy.
TEST(TunnelEngine, TheRunPicksItsEntriesFromTheResolvedNames) {
  {
    // A pass without TCP: each server's first entry that resolved.
    EngineHarness h;
    h.backend->build.transportSelect = true;
    ConnectRequest r = EngineHarness::request(true);
    // Server A has two entries and B one. Neither a1 nor b1 gets an answer, so a2 is the one entry
    // left to dial. The log line still says 2 of 3, as it counts servers and listed entries and
    // not the names that resolved.
    r.endpoints = std::vector<Candidate>{engineTestCandidate("A", "a1.example.net"),
                                         engineTestCandidate("A", "a2.example.net"),
                                         engineTestCandidate("B", "b1.example.net")};
    // Comes back in the log line as "at most 20 s".
    r.passBudgetSec = 20;
    h.resolver->answers["a2.example.net"] = {"203.0.113.42"};
    // UDP and DNS: the race has other methods than a direct R-UDP try.
    h.connect(r, 6);
    ASSERT_TRUE(h.runUntil(S::connected));
    ASSERT_EQ(h.backend->connects.size(), 1u);
    // a2's address: a1 did not resolve.
    EXPECT_EQ(h.backend->connects[0].host, "203.0.113.42");
    EXPECT_TRUE(
        h.log.has(LogLevel::info,
                  "no TCP in the race and another method follows: up to 2 of 3 entries (one per server), "
                  "at most 20 s"));
  }
  {
    // Relays cannot pass a block that knows only the servers' addresses.
    EngineHarness h;
    ConnectRequest r = EngineHarness::request(true);
    // The relay is the sole entry. Once it is skipped nothing is left to dial, so the run fails
    // with a message that names the reason, and the firewall is not touched.
    r.endpoints = std::vector<Candidate>{engineTestCandidate("A", "relay.example.net", EndpointKind::relay)};
    h.connect(r);
    ASSERT_TRUE(h.runUntil(S::error));
    EXPECT_EQ(h.engine->currentStatus().errorMessage,
              std::optional<std::string>("only relay entries, unusable with the kill switch"));
    EXPECT_TRUE(h.log.has(LogLevel::info, "relay skipped: kill switch on"));
    EXPECT_EQ(h.killSwitch->applies, 0);
  }
  {
    // Through a proxy only the proxy's addresses pass the block.
    EngineHarness h;
    ConnectRequest r = EngineHarness::request(true);
    r.proxy = ProxyConfig("proxy.example.net", 3128);
    // The client talks to the proxy alone, so the servers' own addresses do not belong in the
    // allowed set, although the request still lists them.
    h.resolver->answers["proxy.example.net"] = {"192.0.2.80"};
    h.connect(r);
    ASSERT_TRUE(h.runUntil(S::connected));
    ASSERT_TRUE(h.killSwitch->rules().has_value());
    EXPECT_EQ(h.killSwitch->rules()->allowedIps, std::set<std::string>{"192.0.2.80"});
    // The three flags are all false: UDP, which a direct session may use, is shut here along with
    // DNS and ICMP.
    EXPECT_EQ(h.killSwitch->rules()->door, (ServerDoor{{{"192.0.2.80", {3128}}}, false, false, false, {}}))
        << "the proxy's port alone";
    // The proxy's name is kept with its addresses just as a server's is, because behind a held
    // block it could not be looked up again.
    EXPECT_EQ(h.store->stored->hosts.count("proxy.example.net"), 1u);
  }
}

// A stop waits 20 s for the run to end, then tears down in its place and drops the session. The
// call counts make sure that the teardown happens once, whether the run ends in time or, as here,
// much later.
TEST(TunnelEngine, ASessionThatIgnoresItsStopIsAbandonedAndCleanedUpFor) {
  EngineHarness h;
  h.backend->script("198.51.100.7", FakeHostScript::hanging());
  // The run is stuck in a call that does not listen to its cancel.
  h.network->hang("checkSetup");
  h.connect(EngineHarness::request());
  h.settle();
  auto stop = h.start([](TunnelEngine& e) -> boost::asio::awaitable<void> { co_await e.stop(); }(*h.engine));
  h.settle();
  // At 19 s the stop still waits; the next second reaches the limit.
  h.advance(19s);
  EXPECT_FALSE(stop->done);
  h.advance(1s);
  h.settle();
  EXPECT_TRUE(stop->done);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "session did not stop within 20 s; cleaning up without it"));
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::disconnecting, S::disconnected}));
  // The stop tore down for it, once.
  EXPECT_EQ(h.network->calls("unpinHostRoutes"), 1);
  // The backend is told to disconnect although the run never dialled.
  EXPECT_EQ(h.backend->disconnects, 1);
  EXPECT_EQ(h.view().session(), nullptr);
  EXPECT_EQ(h.view().lifecycle().teardowns(), 0);

  // Its late end changes nothing and tears down nothing more.
  h.network->release("checkSetup");
  h.advance(1min);
  EXPECT_EQ(h.states().size(), 3u);
  // The run was stuck ahead of its first dial. Once freed it must not go on to dial for a session
  // that has already been dropped.
  EXPECT_TRUE(h.backend->connects.empty());
  EXPECT_EQ(h.network->calls("unpinHostRoutes"), 1);
  EXPECT_EQ(h.network->calls("unrouteLaneDials"), 1);
  EXPECT_EQ(h.backend->disconnects, 1);
  EXPECT_TRUE(h.network->clean());
}

// Here a live session is shut down, not a block left from recovery. The session ends in the usual
// way, through disconnecting to disconnected, but its teardown leaves the block up, which from
// then on counts as held.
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
  EXPECT_TRUE(h.view().publisher().closed());
}

// The server's refusal repeats the password that it was sent. The test asks just that the password
// is absent from the status text and leaves open what stands in its place.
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

// The epoch tells one start of the engine from another, so two engines in the same process must
// differ as well. The build number is pinned here, and raising it means changing this test too.
TEST(TunnelEngine, EachStartHasItsOwnEpochAndTheBuildIs102) {
  EngineHarness a;
  EngineHarness b;
  const std::regex hex16("^[0-9a-f]{16}$");
  EXPECT_TRUE(std::regex_match(a.engine->hostIntent().hostEpoch, hex16)) << a.engine->hostIntent().hostEpoch;
  EXPECT_TRUE(std::regex_match(b.engine->hostIntent().hostEpoch, hex16)) << b.engine->hostIntent().hostEpoch;
  EXPECT_NE(a.engine->hostIntent().hostEpoch, b.engine->hostIntent().hostEpoch);
  EXPECT_EQ(TunnelEngine::kEngineBuild, 102);
}

// The capabilities must not be worked out once and kept, because the client on the machine can
// change while the engine runs. The test alters the fake build between two requests and expects
// the second answer to follow it.
TEST(TunnelEngine, CapabilitiesAskTheInstalledClientBuildAtEachRequest) {
  EngineHarness h;
  // A function and not a stored value: it reads the backend's build at each call, so the
  // comparison after the change uses the new build.
  const auto expected = [&] {
    return capabilitiesFor(*h.backend,
                           h.engine->hostsPlans() ? std::optional<std::int64_t>(102) : std::nullopt);
  };
  EXPECT_EQ(h.engine->capabilities(), expected());
  auto texts = [&] {
    std::vector<std::string> out;
    // The list can hold entries that are not strings; they are passed over, so as_string is called
    // on strings alone.
    for (const auto& e : h.engine->capabilities())
      if (e.is_string()) out.emplace_back(e.as_string());
    return out;
  };
  const auto before = texts();
  EXPECT_EQ(std::count(before.begin(), before.end(), "negotiatedSizes"), 0);
  // The VPN client is replaced while the helper runs.
  h.backend->build.sizeNegotiation = true;
  h.backend->build.sniName = h.backend->build.sniFallback = true;
  const auto after = texts();
  // Exactly one of each: the new build adds the entry and does not double it. The count of 0
  // before the change shows that it was not there already.
  EXPECT_EQ(std::count(after.begin(), after.end(), "negotiatedSizes"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "tls.noSni"), 1);
  EXPECT_EQ(h.engine->capabilities(), expected());
  // Plan entries only where plans are hosted.
  EXPECT_EQ(AutoCapsV1::fromCapabilities(h.engine->capabilities()).has_value(), h.engine->hostsPlans());
}

// Each entry is stored with an owner. A reader who names an owner gets that owner's entries, the
// true flag opens the whole journal, and a reader with neither gets nothing.
TEST(TunnelEngine, JournalReadsAnswerTheEnginesJournalUnderItsEpoch) {
  EngineHarness h;
  for (const char* owner : {"uid:1000", "uid:1001", "uid:1000"}) {
    AutoObservation o;
    o.hostEpoch = h.engine->hostIntent().hostEpoch;
    // Read anew before each add, since the add moves the number on; the three entries get 1, 2 and
    // 3.
    o.seq = h.view().journal().nextSeq();
    h.view().journal().add(o, std::string(owner));
  }
  const AutoJournalPage mine = h.engine->readJournal(AutoJournalRead{}, std::string("uid:1000"), false);
  EXPECT_EQ(mine.hostEpoch, h.engine->hostIntent().hostEpoch);
  ASSERT_EQ(mine.entries.size(), 2u);
  // Numbers run across all owners: uid:1000 has entries 1 and 3, and the 2 between them belongs to
  // uid:1001.
  EXPECT_EQ(mine.entries[1].seq, 3);
  EXPECT_EQ(h.engine->readJournal(AutoJournalRead{}, std::nullopt, true).entries.size(), 3u);
  // A missing owner is not taken as "everyone": without the flag the answer is an empty page and
  // not an error.
  EXPECT_TRUE(h.engine->readJournal(AutoJournalRead{}, std::nullopt, false).entries.empty());
}

}  // namespace
}  // namespace qb::helper
