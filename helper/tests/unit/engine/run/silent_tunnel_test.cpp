// The engine over a tunnel that goes silent while the VPN client still calls
// it connected: the status, the reconnect and what a short silence keeps.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

// The gateway of the fakes' lease, and the build's public resolvers past it.
const std::string kSilentGateway = "10.211.0.1";

struct SilentClock {
  std::optional<rt::LoopClock::duration> leftConnected;
  std::optional<rt::LoopClock::duration> reconnectStarted;
};

// Connects and lets the first probes learn what answers.
void silentConnect(EngineHarness& h) {
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  // A second at a time: one jump of the manual clock would put every tick
  // due at one instant.
  for (int i = 0; i < 5; ++i) h.advance(1s);
  ASSERT_EQ(h.engine->currentStatus().state, S::connected);
}

// Moves the clock a second at a time for `span`; `each` runs before every
// second (traffic on the counters, say). Notes when the status left
// connected and when the next account connect started, from the start.
SilentClock silentWatch(EngineHarness& h, rt::LoopClock::duration span,
                        const std::function<void()>& each = {}) {
  SilentClock out;
  const auto start = rt::LoopClock::now();
  const auto connects = h.backend->connects.size();
  while (rt::LoopClock::now() - start < span) {
    if (each) each();
    h.advance(1s);
    if (!out.leftConnected && h.engine->currentStatus().state != S::connected)
      out.leftConnected = rt::LoopClock::now() - start;
    if (!out.reconnectStarted && h.backend->connects.size() > connects)
      out.reconnectStarted = rt::LoopClock::now() - start;
  }
  return out;
}

TEST(SilentTunnel, ASilentServerLeavesConnectedWithinTenSecondsAndIsReconnected) {
  // Muted (nothing answers at all), and a gateway that answers while
  // nothing past it does and the user's traffic goes unanswered.
  struct Case {
    const char* name;
    std::set<std::string> answering;
  };
  for (const Case& c : {Case{"nothing answers", {}}, Case{"only the gateway answers", {kSilentGateway}}}) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    silentConnect(h);
    h.probes->answering = c.answering;
    const auto watched = silentWatch(h, 30s, [&] { h.network->traffic.txBytes += 20'000; });
    ASSERT_TRUE(watched.leftConnected);
    EXPECT_LE(*watched.leftConnected, 10s);
    EXPECT_GE(*watched.leftConnected, 2s);
    EXPECT_TRUE(h.log.hasPrefix(LogLevel::warn, "tunnel silent: nothing came back through it for 3 s"));
    EXPECT_TRUE(h.log.has(LogLevel::warn, "tunnel lost: tunnel silent for 15 s"));
    // The VPN client still called the session connected: the helper did not
    // wait for its time-out.
    ASSERT_TRUE(watched.reconnectStarted);
    EXPECT_LE(*watched.reconnectStarted, 20s);
    EXPECT_GE(h.backend->disconnects, 1);
  }
}

TEST(SilentTunnel, AServerBackWithinTenSecondsKeepsTheSession) {
  EngineHarness h;
  silentConnect(h);
  const auto connects = h.backend->connects.size();
  const auto since = h.engine->currentStatus().connectedSince;
  h.probes->answering = std::set<std::string>{};
  const auto silent = silentWatch(h, 9s);
  ASSERT_TRUE(silent.leftConnected);
  EXPECT_EQ(h.engine->currentStatus().state, S::reconnecting);
  h.probes->answering.reset();
  h.network->traffic.rxBytes += 30'000;
  h.advance(3s);
  EXPECT_EQ(h.engine->currentStatus().state, S::connected);
  EXPECT_EQ(h.engine->currentStatus().connectedSince, since);
  EXPECT_EQ(h.backend->connects.size(), connects);
  EXPECT_FALSE(h.log.hasPrefix(LogLevel::warn, "tunnel lost"));
  EXPECT_TRUE(h.log.has(LogLevel::info, "tunnel answers again: the session is kept"));
}

TEST(SilentTunnel, AHealthyTunnelIdleOrBusyForHalfAnHourIsNeverLost) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "steady traffic" : "idle");
    EngineHarness h;
    silentConnect(h);
    const int roundsBefore = h.probes->rounds;
    const auto watched = silentWatch(h, 30min, [&] {
      if (!busy) return;
      h.network->traffic.rxBytes += 400'000;
      h.network->traffic.txBytes += 30'000;
    });
    EXPECT_FALSE(watched.leftConnected);
    EXPECT_FALSE(h.log.hasPrefix(LogLevel::warn, "tunnel"));
    if (busy)
      EXPECT_EQ(h.probes->rounds, roundsBefore);
    else
      EXPECT_GT(h.probes->rounds, roundsBefore + 100);
  }
}

TEST(SilentTunnel, WithoutAProbeTheVpnClientsWordIsTrustedAndThatIsSaid) {
  EngineHarness h;
  h.probes->unavailable = true;
  silentConnect(h);
  const auto watched = silentWatch(h, 60s);
  EXPECT_FALSE(watched.leftConnected);
  EXPECT_TRUE(h.log.hasPrefix(LogLevel::warn, "tunnel probe unavailable (no ICMP socket)"));
}

TEST(SilentTunnel, ProbesGoToTheLeasesGatewayThenPastIt) {
  EngineHarness h;
  silentConnect(h);
  ASSERT_FALSE(h.probes->lastTargets.empty());
  EXPECT_EQ(h.probes->lastTargets.front(), kSilentGateway);
  EXPECT_GE(h.probes->lastTargets.size(), 2u);
}

}  // namespace
}  // namespace qb::helper
