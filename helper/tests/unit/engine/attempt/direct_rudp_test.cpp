/*
 * Checks the direct R-UDP try, a single connect to the entry's own address that a restricted
 * session makes before the usual race. directRudpPort decides whether there is a port to try;
 * tryDirectRudp makes the connect, polls the client and leaves its verdict in the session's
 * directRudp state. The off flag there links the two: a failed try sets it, and directRudpPort
 * then gives no port for the rest of the session. The first tests call both functions directly and
 * the later ones run the engine, telling direct connects from race connects by the R-UDP port in
 * the account.
 */
#include "helper/engine/attempt/direct_rudp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/testing/engine_bench.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/util/qb_addr_tag.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

constexpr const char* kDirectHost = "198.51.100.7";
constexpr int kDirectPort = 5555;

ConnectRequest directRequest(bool killSwitch = false) {
  ConnectRequest r = EngineHarness::request(killSwitch, kDirectHost);
  r.restricted = true;
  // 5555 comes first, so the checks for it also show that the first port of the list is taken and
  // 6000 is left alone.
  r.rudpPorts = std::vector<int>{kDirectPort, 6000};
  return r;
}

TunnelStatus directStatus(TunnelPhase phase, bool alive,
                          std::optional<TunnelFailure> failure = std::nullopt) {
  TunnelStatus s;
  s.phase = phase;
  s.clientAlive = alive;
  s.failure = std::move(failure);
  return s;
}

// Lists the connects in the order they were made. A port marks a direct try, an empty value a
// connect of the usual race.
std::vector<std::optional<int>> rudpPortsAsked(const FakeTunnelBackend& backend) {
  std::vector<std::optional<int>> ports;
  for (const auto& c : backend.connects) ports.push_back(c.rudpPort);
  return ports;
}

// The first row meets every condition; the other rows without a port each break one of them, so a
// failing row points at the condition that was lost.
TEST(DirectRudp, APortOnlyWhenEveryConditionHolds) {
  struct Case {
    std::string name;
    std::function<void(ConnectRequest&)> request;
    // A bit mask, with 1 for TCP, 2 for UDP and 4 for DNS, as the row names show. 3 contains the
    // UDP bit and gives a port, 4 does not; no mask at all allows UDP.
    std::optional<int> transports;
    bool tcpOnly;
    bool relay;
    bool off;
    // Only the first address counts: with a host name in front, the valid IPv4 address behind it
    // does not help.
    std::vector<std::string> resolved;
    std::optional<int> port;
  };
  auto same = [](ConnectRequest&) {};
  const std::vector<std::string> v4{kDirectHost};
  const std::vector<Case> cases = {
      {"restricted, UDP allowed, resolved", same, std::nullopt, false, false, false, v4, kDirectPort},
      {"not restricted", [](ConnectRequest& r) { r.restricted = false; }, std::nullopt, false, false, false,
       v4, std::nullopt},
      {"no R-UDP ports", [](ConnectRequest& r) { r.rudpPorts.reset(); }, std::nullopt, false, false, false,
       v4, std::nullopt},
      {"an empty R-UDP port list", [](ConnectRequest& r) { r.rudpPorts = std::vector<int>{}; }, std::nullopt,
       false, false, false, v4, std::nullopt},
      {"through a proxy", [](ConnectRequest& r) { r.proxy = ProxyConfig("192.0.2.9", 3128); }, std::nullopt,
       false, false, false, v4, std::nullopt},
      {"a TCP-only session", same, std::nullopt, true, false, false, v4, std::nullopt},
      {"a relay entry", same, std::nullopt, false, true, false, v4, std::nullopt},
      {"mask tcp only", same, 1, false, false, false, v4, std::nullopt},
      {"mask dns only", same, 4, false, false, false, v4, std::nullopt},
      {"mask udp", same, 2, false, false, false, v4, kDirectPort},
      {"mask tcp and udp", same, 3, false, false, false, v4, kDirectPort},
      {"off after a failed try", same, std::nullopt, false, false, true, v4, std::nullopt},
      {"the entry did not resolve", same, std::nullopt, false, false, false, {}, std::nullopt},
      {"the first address is no IPv4 address",
       same,
       std::nullopt,
       false,
       false,
       false,
       {"vpn.example.net", kDirectHost},
       std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectRequest r = directRequest();
    c.request(r);
    // Built after the row has changed the request, because the session is made from it.
    Session session(r, c.tcpOnly, c.transports, VirtualMacPolicy({}), AutoIntent{});
    session.directRudp.off = c.off;
    ReconnectEndpoint entry{"buc-1", kDirectHost, "vpn.example.net", 443, c.relay};
    EXPECT_EQ(directRudpPort(session, entry, c.resolved), c.port) << c.name;
  }
}

// One direct try on the bench: the account connect takes 2 s, then the
// client answers as scripted.
struct DirectTryCase {
  std::string name;
  std::function<void(FakeHostScript&)> script;
  bool up;
  // Set when the server's answer is final. Such a failure is kept for the caller, while other
  // failures only end the try.
  std::optional<int> terminalCode;
  // Seconds from the start of the try to its end.
  double endsAfter;
  bool cleanedUp;
  // Stays false after a final rejection: that ends the run, so there is no race to switch to.
  bool off;
};

TEST(DirectRudp, EachWayATryEndsWithItsCleanUpAndTheSessionFlags) {
  // Offline alone is no verdict while the client lives, as it may still connect. The try therefore
  // keeps polling until its time is up.
  const auto offlineLive = directStatus(TunnelPhase::offline, true);
  const std::vector<DirectTryCase> cases = {
      {"connected", [](FakeHostScript&) {}, true, std::nullopt, 2.0, false, false},
      {"offline with a live client keeps polling to 6 s after the connect returned",
       [&](FakeHostScript& s) { s.statuses.assign(40, offlineLive); }, false, std::nullopt, 8.0, true, true},
      {"still connecting at 6 s", [](FakeHostScript& s) { s.pollsToConnect = 1000; }, false, std::nullopt,
       8.0, true, true},
      {"offline with a dead client ends at once",
       [](FakeHostScript& s) { s.statuses = {directStatus(TunnelPhase::offline, false)}; }, false,
       std::nullopt, 2.0, true, true},
      {"a failure that is not terminal ends at once",
       [](FakeHostScript& s) {
         // The client is alive here, so it is the reported failure that ends the try at 2 s and
         // not a dead client.
         s.statuses = {directStatus(TunnelPhase::offline, true, TunnelFailure{1, "Connection failed"})};
       },
       false, std::nullopt, 2.0, true, true},
      {"code 9 is kept for a rejection, without clean-up",
       [](FakeHostScript& s) { s = FakeHostScript::refusing(9, "User authentication failed"); }, false, 9,
       2.0, false, false},
      {"code 150 as well", [](FakeHostScript& s) { s = FakeHostScript::refusing(150, "Disconnected"); },
       false, 150, 2.0, false, false},
      {"a failed account command is logged and ends the try",
       [](FakeHostScript& s) { s.connectError = "vpncmd failed (exit 1)"; }, false, std::nullopt, 2.0, true,
       true},
  };
  for (const auto& c : cases) {
    EngineBench b(directRequest());
    FakeHostScript script;
    c.script(script);
    // Set after the row's script has run, because the refusing rows replace the whole script and
    // would wipe out the delay.
    script.connectDelay = 2s;
    b.backend->script(kDirectHost, script);
    AccountSpec account;
    account.host = kDirectHost;
    account.port = 443;
    // The port is filled in by hand, as directRudpPort takes no part in this test.
    account.rudpPort = kDirectPort;
    const auto start = rt::LoopClock::now();
    const auto tried = qb::testing::runFor(b.io, tryDirectRudp(b.parts->ctx, b.session, account), 1min);
    const double took = std::chrono::duration<double>(rt::LoopClock::now() - start).count();

    EXPECT_EQ(tried.up, c.up) << c.name;
    EXPECT_EQ(tried.terminal.has_value(), c.terminalCode.has_value()) << c.name;
    if (c.terminalCode) {
      EXPECT_EQ(tried.terminal->code, *c.terminalCode) << c.name;
      EXPECT_EQ(b.session->directRudp.failure, tried.terminal) << c.name;
    }
    EXPECT_GE(took, c.endsAfter) << c.name;
    // Leaves 0.45 s of room above the expected end: a try due at 8 s may take from 8.0 s up to
    // just under 8.45 s.
    EXPECT_LT(took, c.endsAfter + 0.45) << c.name;
    EXPECT_EQ(b.backend->disconnects > 0, c.cleanedUp) << c.name;
    EXPECT_EQ(b.session->directRudp.off, c.off) << c.name;
    EXPECT_EQ(b.session->directRudp.up, c.up) << c.name;
    // The line announces the race, so it goes with the clean-up. A connected try and a kept
    // rejection lead to no race and must not log it.
    EXPECT_EQ(b.log.has(LogLevel::info, "direct R-UDP did not connect; the usual race next"), c.cleanedUp)
        << c.name;
  }
}

// A refusal by the client itself is not turned into a failed try; the exception leaves
// tryDirectRudp and the caller has to deal with it.
TEST(DirectRudp, ARefusedClientPassesOnAndTheLogNamesTheServerOnlyByItsTag) {
  EngineBench b(directRequest());
  FakeHostScript script;
  script.connectError = "the VPN client refuses the account";
  script.connectErrorKind = FakeHostScript::ErrorKind::refused;
  b.backend->script(kDirectHost, script);
  AccountSpec account;
  account.host = kDirectHost;
  account.rudpPort = kDirectPort;
  EXPECT_THROW(qb::testing::runFor(b.io, tryDirectRudp(b.parts->ctx, b.session, account), 1min),
               ClientRefusedException);
  EXPECT_TRUE(b.log.has(LogLevel::info, "restricted: direct R-UDP to " + qbAddrTag(kDirectHost) + ":5555"));
  // Goes through the lines of every level, since the plain address must not turn up in any of
  // them.
  for (const auto& line : b.log.lines())
    EXPECT_EQ(line.text.find(kDirectHost), std::string::npos) << line.text;
}

TEST(DirectRudp, ARestrictedConnectTriesItOnlyWhenTheMaskAllowsUdp) {
  struct Case {
    std::optional<int> transports;
    std::vector<std::optional<int>> ports;
  };
  const std::vector<Case> cases = {
      {1, {std::nullopt}},
      {3, {kDirectPort}},
      {std::nullopt, {kDirectPort}},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    // The cases hand the engine a transport mask, so the fake client is marked as a build that can
    // select transports.
    h.backend->build.transportSelect = true;
    h.connect(directRequest(), c.transports);
    ASSERT_TRUE(h.runUntil(S::connected));
    // One connect per case: with TCP only the race connects without a port, and otherwise the
    // direct try succeeds and no race is needed. In the failure text, 0 stands for no mask.
    EXPECT_EQ(rudpPortsAsked(*h.backend), c.ports) << c.transports.value_or(0);
    h.run(h.engine->disconnect());
  }
}

// A rejected login would be rejected in the race too, so the run ends after the one direct connect
// and no race follows.
TEST(DirectRudp, ARefusedLoginEndsTheRunAsAuthFailedWithoutTheQuietCleanUp) {
  EngineHarness h;
  h.backend->script(kDirectHost, FakeHostScript::refusing(9, "User authentication failed"));
  h.connect(directRequest());
  ASSERT_TRUE(h.runUntil(S::error));
  EXPECT_EQ(h.engine->currentStatus().errorCode, std::optional<std::string>("auth_failed"));
  EXPECT_EQ(h.engine->currentStatus().errorMessage, std::optional<std::string>("User authentication failed"));
  EXPECT_EQ(rudpPortsAsked(*h.backend), (std::vector<std::optional<int>>{kDirectPort}));
  // Only the run's teardown took the account down.
  EXPECT_EQ(h.backend->disconnects, 1);
  EXPECT_FALSE(h.log.has(LogLevel::info, "direct R-UDP did not connect; the usual race next"));
}

TEST(DirectRudp, AFailedTrySendsTheRestOfTheSessionToTheRaceAndOneThatConnectedIsTriedAgain) {
  {
    EngineHarness h;
    FakeHostScript deadClient;
    deadClient.statuses = {directStatus(TunnelPhase::offline, false)};
    h.backend->script(kDirectHost, deadClient);
    h.connect(directRequest());
    ASSERT_TRUE(h.runUntil(S::connected));
    EXPECT_EQ(h.backend->connects.size(), 3u);
    EXPECT_EQ(rudpPortsAsked(*h.backend),
              (std::vector<std::optional<int>>{kDirectPort, std::nullopt, std::nullopt}));
    EXPECT_EQ(h.backend->connects.back().host, "198.51.100.8");
    // Read before the disconnect, while the engine still has the session.
    EXPECT_TRUE(h.view().session()->directRudp.off);
    h.run(h.engine->disconnect());
  }
  {
    EngineHarness h;
    h.connect(directRequest());
    ASSERT_TRUE(h.runUntil(S::connected));
    EXPECT_TRUE(h.log.has(LogLevel::info, "direct R-UDP connected on port 5555"));
    // A loss the server did not decide: the run reconnects.
    h.backend->drop(1);
    // Waiting for the loss to show first matters: the state is still connected right after the
    // drop, and the next wait could otherwise be met by the old connection.
    ASSERT_TRUE(h.runUntil(S::reconnecting, 30s));
    ASSERT_TRUE(h.runUntil(S::connected, 5min));
    const auto ports = rudpPortsAsked(*h.backend);
    ASSERT_GE(ports.size(), 2u);
    EXPECT_EQ(ports[0], kDirectPort);
    // The second connect asks for the R-UDP port again, because a try that connected leaves the
    // off flag unset.
    EXPECT_EQ(ports[1], kDirectPort);
    h.run(h.engine->disconnect());
  }
}

}  // namespace
}  // namespace qb::helper
