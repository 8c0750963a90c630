/*
 * Builds client accounts from a session, a route and the features a fake client build claims to
 * have, then compares the fields that come out. raceAccount makes the account for an ordinary
 * race, planAccount the one for a step of an automatic plan. No tunnel is started, and the fake
 * backend only answers what the client can do. The calls also write to the session: the size
 * option and the server named for the fragment memory land in session->mtu, so the tests check
 * both the returned account and the session afterwards.
 */
#include "helper/engine/attempt/attempt_account.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

// The order of the last two parameters differs from the Session constructor, which takes tcpOnly
// before transports.
std::shared_ptr<Session> accountSession(ConnectRequest request, std::optional<int> transports = std::nullopt,
                                        bool tcpOnly = false) {
  return std::make_shared<Session>(std::move(request), tcpOnly, transports, VirtualMacPolicy({}),
                                   AutoIntent{"epoch", 1});
}

ConnectRequest accountRequest() {
  ConnectRequest r;
  r.primary.id = "buc-1";
  r.primary.host = "vpn.example.net";
  r.username = "alice";
  r.password = "secret";
  return r;
}

// The entry's dial text and server name are the same, so the host of an account shows whether the
// resolved address or the entry's own text was used. An empty resolved list stands for a server
// known by name only.
AttemptRoute accountRoute(std::vector<std::string> resolved, bool relay = false, int raceMask = 1) {
  AttemptRoute route;
  route.entry = ReconnectEndpoint{"buc-1", "vpn.example.net", "vpn.example.net", 443, relay};
  route.resolved = std::move(resolved);
  route.raceMask = raceMask;
  return route;
}

TEST(AttemptAccount, TheRaceAccountFollowsTheEntryAndTheTransports) {
  struct Row {
    std::string name;
    AttemptRoute route;
    bool selectable;
    bool sessionTcpOnly;
    std::string host;
    bool tcpOnly;
    std::optional<int> transports;
  };
  // The mask 12 is 4 + 8, the DNS and ICMP bits that the plan lanes below use one at a time. It
  // reaches the account only when the client can select transports and the session is not
  // TCP-only; otherwise transports stays unset.
  const std::vector<Row> rows = {
      {"a resolved direct entry dials its first address", accountRoute({"192.0.2.7", "192.0.2.8"}), false,
       false, "192.0.2.7", true, std::nullopt},
      {"a relay entry is dialled by its dial text", accountRoute({"192.0.2.7"}, true), false, false,
       "vpn.example.net", true, std::nullopt},
      {"a selectable race of DNS and ICMP", accountRoute({"192.0.2.7"}, false, 12), true, false, "192.0.2.7",
       false, 12},
      {"a TCP-only session takes no selection", accountRoute({"192.0.2.7"}, false, 12), true, true,
       "192.0.2.7", true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTunnelBackend backend;
    backend.build.transportSelect = row.selectable;
    LogCapture log;
    auto session = accountSession(accountRequest(), std::nullopt, row.sessionTcpOnly);
    const auto account = raceAccount(*session, backend, row.route, std::nullopt, log.log());
    EXPECT_EQ(account.host, row.host);
    EXPECT_EQ(account.port, 443);
    EXPECT_EQ(account.serverName, "vpn.example.net");
    EXPECT_EQ(account.tcpOnly, row.tcpOnly);
    EXPECT_EQ(account.transports, row.transports);
    // No direct port was passed in, so none may appear in the account.
    EXPECT_FALSE(account.rudpPort);
  }

  // A proxied race is not TCP-only by its mask alone, and a direct R-UDP
  // account carries its port.
  FakeTunnelBackend backend;
  LogCapture log;
  auto session = accountSession(accountRequest());
  auto proxied = accountRoute({"192.0.2.7"});
  // Same address and mask as the first row of the table, which is TCP-only. The proxy alone makes
  // the difference.
  proxied.proxy = ProxyConfig("203.0.113.3", 3128);
  EXPECT_FALSE(raceAccount(*session, backend, proxied, std::nullopt, log.log()).tcpOnly);
  // The direct port alone also lifts the TCP-only setting, although the mask is still 1.
  const auto direct = raceAccount(*session, backend, accountRoute({"192.0.2.7"}), 5555, log.log());
  EXPECT_EQ(direct.rudpPort, 5555);
  EXPECT_FALSE(direct.tcpOnly);
}

// The lane alone decides here: the route keeps its default mask of 1, and the session selects no
// transports. The step's port 8443 becomes the R-UDP port only in the R-UDP lane, and the DNS and
// ICMP lanes select just their own bit.
TEST(AttemptAccount, APlanStepAccountFollowsItsLane) {
  struct Row {
    AutoLane lane;
    bool tcpOnly;
    std::optional<int> rudpPort;
    std::optional<int> transports;
  };
  const std::vector<Row> rows = {
      {AutoLane::tcpPrimary, true, std::nullopt, std::nullopt},
      {AutoLane::tcpOtherPorts, true, std::nullopt, std::nullopt},
      {AutoLane::restrictedRudp, false, 8443, std::nullopt},
      {AutoLane::restrictedDns, false, std::nullopt, 4},
      {AutoLane::restrictedIcmp, false, std::nullopt, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(wireName(row.lane)));
    FakeTunnelBackend backend;
    LogCapture log;
    auto session = accountSession(accountRequest());
    PlanStep step;
    step.lane = row.lane;
    step.port = 8443;
    // The step's own tuning has to reach the account; the request has none, so a value of 4 can
    // only come from here.
    step.applied = TuningProfile{}.copyWith({.maxConnections = 4});
    const auto account = planAccount(*session, backend, accountRoute({"192.0.2.7"}), step, log.log());
    EXPECT_EQ(account.host, "192.0.2.7");
    EXPECT_EQ(account.tcpOnly, row.tcpOnly);
    EXPECT_EQ(account.rudpPort, row.rudpPort);
    EXPECT_EQ(account.transports, row.transports);
    ASSERT_TRUE(account.tuning);
    EXPECT_EQ(account.tuning->maxConnections, 4);
  }
}

TEST(AttemptAccount, SniNameAndSizeOptionFollowTheClientBuild) {
  FakeTunnelBackend backend;
  backend.build.sniName = true;
  backend.build.sniFallback = true;
  backend.build.sizeNegotiation = true;
  LogCapture log;
  auto request = accountRequest();
  request.sniFallback = "retry";
  request.sizeSeeds = SizeSeeds{{"udp", SizeSeedPair{1454, 0}}};
  // A manual MTU of 1400 lies within 576..1500, so it does not keep the sizes from being asked.
  request.tuning = TuningProfile{}.copyWith({.mtu = 1400});
  auto session = accountSession(request);
  const auto account = raceAccount(*session, backend, accountRoute({"192.0.2.7"}), std::nullopt, log.log());
  EXPECT_EQ(account.sniName, "vpn.example.net");
  EXPECT_EQ(account.sniFallback, 1);
  ASSERT_TRUE(account.sizeOption);
  EXPECT_EQ(session->mtu.sizeOption, account.sizeOption);

  // Without those features: none of it, and a client without negotiated
  // sizes is not asked.
  FakeTunnelBackend plain;
  // A new session from the same request: the first one already holds a size option, which would
  // hide whether this call leaves it unset.
  auto other = accountSession(request);
  const auto bare = raceAccount(*other, plain, accountRoute({"192.0.2.7"}), std::nullopt, log.log());
  EXPECT_FALSE(bare.sniName);
  EXPECT_FALSE(bare.sniFallback);
  EXPECT_FALSE(bare.sizeOption);
  EXPECT_FALSE(other->mtu.sizeOption);
}

TEST(AttemptAccount, AManualMtuOutsideTheSizeRangeAsksNoSizes) {
  // One value on each side of the range: 560 is below 576, 1600 above 1500.
  for (int mtu : {560, 1600}) {
    SCOPED_TRACE(mtu);
    FakeTunnelBackend backend;
    backend.build.sizeNegotiation = true;
    LogCapture log;
    auto request = accountRequest();
    request.sizeSeeds = SizeSeeds{{"udp", SizeSeedPair{1454, 0}}};
    request.tuning = TuningProfile{}.copyWith({.mtu = mtu});
    auto session = accountSession(request);
    // Set beforehand so that the check below proves the call clears an old server name, not merely
    // that it sets none.
    session->mtu.fragServer = "192.0.2.9";
    const auto account = raceAccount(*session, backend, accountRoute({"192.0.2.7"}), std::nullopt, log.log());
    EXPECT_FALSE(account.sizeOption);
    EXPECT_FALSE(session->mtu.fragServer) << "no server identity without sizes";
    EXPECT_TRUE(log.has(LogLevel::info, "negotiated sizes: not asked (Manual MTU out of 576..1500)"));
  }
}

TEST(AttemptAccount, SizesAskedOfAnAddressNameItsServerForTheFragmentMemory) {
  FakeTunnelBackend backend;
  backend.build.sizeNegotiation = true;
  LogCapture log;
  auto request = accountRequest();
  request.sizeSeeds = SizeSeeds{};
  request.tuningAuto = true;
  auto session = accountSession(request);
  session->mtu.fragNetwork = "eth0|192.0.2.1";
  // Only the effect on the session matters here, so the returned account is dropped.
  raceAccount(*session, backend, accountRoute({"192.0.2.7"}, false, 15), std::nullopt, log.log());
  EXPECT_EQ(session->mtu.fragServer, "192.0.2.7");

  // The bet is asked at the session's network and the account's host.
  class AskedStore : public FragMemoryStore {
   public:
    // Nothing is loaded and writes are dropped, so what the memory knows comes only from the learn
    // call below.
    std::optional<std::string> read() override { return std::nullopt; }
    void write(const std::string&) override {}
  };
  auto memory = std::make_shared<FragMemory>(std::make_shared<AskedStore>());
  QbSizeRows rows;
  rows.state = "negotiated";
  rows.fragReport = {{"bulk-udp", "trusted"}};
  // Learned under the same network and host that the next account uses; under another pair the
  // lookup would not meet this entry.
  memory->learn(
      rows, [](std::string_view) { return false; }, session->mtu.fragNetwork, "192.0.2.7");
  const auto betOn =
      raceAccount(*session, backend, accountRoute({"192.0.2.7"}, false, 15), std::nullopt, log.log(), memory);
  ASSERT_TRUE(betOn.sizeOption);
  EXPECT_EQ(betOn.sizeOption->tun(), 1379) << "an IPv4 address passes every carrier: the bet changes nothing";

  // A server by name never enters the memory.
  const auto byName = raceAccount(*session, backend, accountRoute({}, false, 15), std::nullopt, log.log());
  EXPECT_FALSE(session->mtu.fragServer) << byName.host;
}

}  // namespace
}  // namespace qb::helper
