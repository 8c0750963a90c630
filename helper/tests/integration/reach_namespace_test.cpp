// The reachability code against real sockets inside a network namespace that
// each test makes and removes: one address listens, one is silenced by an
// nft drop rule, one refuses at once (nothing listens there). What the race,
// the walk, the sweep and the probes leave behind is read back with `ss`.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/reach/connection_probe.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/reach/passive_sweep.hpp"
#include "qb_core/reach/restricted_walk.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/stats/interface_names.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kReachListenIp = "10.78.0.1";
constexpr const char* kReachSilentIp = "10.78.0.2";
constexpr const char* kReachRefuseIp = "10.78.0.3";
constexpr int kReachPort = 9400;
constexpr int kCountedPort = 9401;

// Sockets of the namespace other than listeners that touch `port`.
std::string reachSocketsOn(int port) {
  std::string out;
  std::istringstream lines(mustRun({"ss", "-Htan"}));
  for (std::string line; std::getline(lines, line);)
    if (line.find(":" + std::to_string(port) + " ") != std::string::npos && line.rfind("LISTEN", 0) != 0)
      out += line + "\n";
  return out;
}

class ReachNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!findExecutable("nft") || !findExecutable("ss")) GTEST_SKIP() << "needs nft and ss";
    ns.emplace(runPrefix("qbreach"));
    for (const char* a : {kReachListenIp, kReachSilentIp, kReachRefuseIp})
      ns->ip({"addr", "add", std::string(a) + "/32", "dev", "lo"});
    auto nft = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{"ip", "netns", "exec", ns->name(), "nft"};
      argv.insert(argv.end(), args.begin(), args.end());
      mustRun(argv);
    };
    nft({"add", "table", "inet", "qbreach"});
    nft({"add", "chain", "inet", "qbreach", "out", "{ type filter hook output priority 0; }"});
    nft({"add", "chain", "inet", "qbreach", "in", "{ type filter hook input priority 0; }"});
    // Silence: SYNs to this address never leave.
    nft({"add", "rule", "inet", "qbreach", "out", "ip", "daddr", kReachSilentIp, "drop"});
    // At most four connections at a time to the counted port. Only new
    // connections are counted against it: a count taken on every packet
    // would also drop the resets that end the four.
    nft({"add", "rule", "inet", "qbreach", "in", "ip", "daddr", kReachListenIp, "tcp", "dport",
         std::to_string(kCountedPort), "ct", "state", "new", "ct", "count", "over", "4", "drop"});
  }

  std::optional<Netns> ns;
};

// A listener that holds each connection until the peer goes, noting when.
struct HoldingListener {
  HoldingListener(asio::io_context& io, int port)
      : server(
            io,
            [this](tcp::socket sock) -> asio::awaitable<void> {
              ++open;
              acceptedAt.push_back(rt::LoopClock::now());
              char b[16];
              auto [ec, n] =
                  co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
              (void)ec;
              (void)n;
              --open;
              endedAt.push_back(rt::LoopClock::now());
            },
            kReachListenIp, static_cast<unsigned short>(port)) {}
  qb::testing::LoopbackServer server;
  int open = 0;
  std::vector<rt::LoopClock::time_point> acceptedAt;
  std::vector<rt::LoopClock::time_point> endedAt;
};

Candidate reachCand(const char* ip, int port = kReachPort, EndpointKind kind = EndpointKind::directIp) {
  return Candidate{ServerEndpoint{"buc-1", ip, ip, kind}, port, 0};
}

TEST_F(ReachNamespace, RaceWinsPastSilenceAndRefusalAndClosesTheLosers) {
  inNamespace(*ns, [] {
    // The refusal at the first stagger (350 ms) lets the third start at
    // once, not a stagger later (700 ms): its connection arrives in between,
    // timed at the accept. A machine busy making namespaces for other tests
    // can hold the loop past that now and then, so the race runs up to three
    // times and its quickest start counts; a third that waited for the next
    // stagger would be late in every round.
    std::chrono::nanoseconds quickest = std::chrono::hours(1);
    for (int round = 0; round < 3 && quickest >= 650ms; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      asio::io_context io;
      HoldingListener listener(io, kReachPort);
      const auto start = rt::LoopClock::now();
      RaceResult r = qb::testing::runFor(
          io,
          EndpointRace::run({reachCand(kReachSilentIp), reachCand(kReachRefuseIp), reachCand(kReachListenIp)},
                            connectTcp, startRaceClock()),
          20s);
      ASSERT_TRUE(r.winner);
      EXPECT_EQ(r.winner->endpoint.dial, kReachListenIp);
      ASSERT_EQ(r.attempts.size(), 3u);
      EXPECT_TRUE(r.attempts[0].cancelled()) << r.attempts[0].toString();
      EXPECT_TRUE(r.attempts[1].failed()) << "refused at once";
      EXPECT_TRUE(r.attempts[2].connected());
      ASSERT_EQ(listener.acceptedAt.size(), 1u);
      quickest = std::min<std::chrono::nanoseconds>(quickest, listener.acceptedAt[0] - start);
      EXPECT_LT(*r.elapsed, 300ms) << "the winner's own connect time";
      qb::testing::driveUntil(
          io, [&] { return listener.endedAt.size() == 1; }, 5s);
      EXPECT_EQ(listener.open, 0) << "the winner's socket was closed";
      EXPECT_EQ(reachSocketsOn(kReachPort), "") << "the silent connect is not left pending";
    }
    EXPECT_LT(quickest, 650ms);
  });
}

TEST_F(ReachNamespace, WalkFallsToTheRelayStageAndSweepTimesOut) {
  inNamespace(*ns, [] {
    asio::io_context io;
    HoldingListener listener(io, kReachPort);
    WalkLists lists{{reachCand(kReachSilentIp), reachCand(kReachRefuseIp)},
                    {reachCand(kReachListenIp, kReachPort, EndpointKind::relay)}};
    auto start = std::chrono::steady_clock::now();
    WalkResult walk = qb::testing::runFor(
        io, RestrictedWalk::run(lists, startRaceClock, connectTcp, nullptr, std::nullopt), 30s);
    EXPECT_EQ(walk.lane, "relay");
    ASSERT_TRUE(walk.race.winner);
    EXPECT_EQ(walk.race.attempts.size(), 3u);
    EXPECT_TRUE(walk.race.attempts[0].failed()) << "the silent address timed out in its 1.5 s";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

    std::vector<RaceAttempt> swept =
        qb::testing::runFor(io,
                            PassiveSweep::run({reachCand(kReachListenIp), reachCand(kReachSilentIp)}, nullptr,
                                              connectTcp, std::nullopt),
                            30s);
    ASSERT_EQ(swept.size(), 2u);
    EXPECT_TRUE(swept[0].connected());
    EXPECT_TRUE(swept[1].failed());
    EndpointMemory memory;
    PassiveSweep::learn(memory, "ethernet|?|direct", SweepPlan{}, swept, MemoryTime{});
    EXPECT_EQ(memory.peek("ethernet|?|direct", swept[0].candidate.endpoint)->tcpMs.size(), 1u);

    VpnServer server;
    server.id = "buc-1";
    server.host = kReachListenIp;
    server.port = kReachPort;
    auto median = qb::testing::runFor(io, probeServer(server), 20s);
    ASSERT_TRUE(median);
    EXPECT_LT(*median, 500ms);
    server.host = kReachRefuseIp;
    EXPECT_FALSE(qb::testing::runFor(io, probeServer(server), 20s));

    qb::testing::driveUntil(
        io, [&] { return listener.open == 0; }, 5s);
    EXPECT_EQ(reachSocketsOn(kReachPort), "");
  });
}

TEST_F(ReachNamespace, ConnectionProbeCountsWhatTheConnectionLimitLetsThrough) {
  inNamespace(*ns, [] {
    asio::io_context io;
    HoldingListener listener(io, kCountedPort);
    VpnServer server;
    server.id = "buc-1";
    server.host = kReachListenIp;
    server.port = kCountedPort;
    const auto start = rt::LoopClock::now();
    ConnectionProbeResult r = qb::testing::runFor(io, probeConnections(server, std::nullopt), 20s);
    const auto took = rt::LoopClock::now() - start;
    EXPECT_EQ(r.attempted(), 8);
    EXPECT_EQ(r.established().size(), 4u) << r.toString();
    EXPECT_GE(took, 950ms) << "the four silenced attempts run to their time-out";
    EXPECT_LT(took, 2s);
    qb::testing::driveUntil(
        io, [&] { return listener.endedAt.size() == 4; }, 5s);
    ASSERT_EQ(listener.endedAt.size(), 4u) << listener.server.accepted() << " open " << listener.open << "\n"
                                           << reachSocketsOn(kCountedPort);
    for (auto at : listener.endedAt)
      EXPECT_GE(at - start, 950ms) << "every success stayed open until all eight ended";
    EXPECT_EQ(listener.server.accepted(), 4);
    EXPECT_EQ(reachSocketsOn(kCountedPort), "") << "nothing is left open or lingering";
  });
}

TEST(InterfaceNamesNamespace, RenamedVethsClassifyByTheirNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Netns ns(runPrefix("qbifn"));
  const std::pair<const char*, const char*> links[] = {
      {"wlp2s0", "10.79.1.1/24"}, {"enp3s0", "10.79.2.1/24"}, {"wwan0", "10.79.3.1/24"}};
  int n = 0;
  for (const auto& [name, address] : links) {
    const std::string tmp = "qbv" + std::to_string(n), peer = "qbp" + std::to_string(n++);
    ns.ip({"link", "add", tmp, "type", "veth", "peer", "name", peer});
    ns.ip({"link", "set", tmp, "name", name});
    ns.ip({"addr", "add", address, "dev", name});
    ns.ip({"link", "set", name, "up"});
  }
  ns.ip({"link", "add", "docker0", "type", "veth", "peer", "name", "qbdp"});
  ns.ip({"addr", "add", "10.79.4.1/24", "dev", "docker0"});

  // Each check runs in a child inside the namespace.
  inNamespace(ns, [] {
    std::vector<std::string> names = listActiveInterfaceNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docker0", "enp3s0", "wlp2s0", "wwan0"}))
        << "loopback and address-less peers left out";
    EXPECT_EQ(classifyTransport(names), Transport::wifi);
    EXPECT_EQ(interfaceSetKey(names), "enp3s0,wlp2s0,wwan0");
  });
  ns.ip({"addr", "flush", "dev", "wlp2s0"});
  inNamespace(ns, [] { EXPECT_EQ(classifyTransport(listActiveInterfaceNames()), Transport::ethernet); });
  // Only a link-local address left: no longer an active link.
  ns.ip({"addr", "flush", "dev", "enp3s0"});
  ns.ip({"addr", "add", "fe80::1/64", "dev", "enp3s0"});
  inNamespace(ns, [] {
    std::vector<std::string> names = listActiveInterfaceNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "enp3s0"), 0);
    EXPECT_EQ(classifyTransport(names), Transport::cellular);
  });
}

}  // namespace
}  // namespace qb::helper::testing
