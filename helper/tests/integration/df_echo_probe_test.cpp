// The don't-fragment echo against the real kernel, in a chain of three
// network namespaces that each test makes and removes:
//
//   A 198.51.100.1 --- 198.51.100.2 B 203.0.113.1 ===(MTU 1400)=== 203.0.113.2 C
//
// The probe's socket lives in A: the test runs its loop on a thread that
// entered A, and the echo's worker thread inherits that namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/linux/net/linux_df_echo_link.hpp"
#include "helper/platform/linux/net/path_probe.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
namespace asio = boost::asio;

class DfEchoChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("command -v ip") != 0) GTEST_SKIP() << "needs iproute2";
    const std::string id = std::to_string(::getpid() % 100000);
    a = "qbdfA" + id;
    b = "qbdfB" + id;
    c = "qbdfC" + id;
    made = true;
    const std::string ab = "qa" + id, ba = "qba" + id, bc = "qbc" + id, cb = "qc" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip netns add " + c,
        "ip link add " + ab + " netns " + a + " type veth peer name " + ba + " netns " + b,
        "ip link add " + bc + " netns " + b + " type veth peer name " + cb + " netns " + c,
        "ip -n " + a + " link set lo up",
        "ip -n " + a + " addr add 198.51.100.1/24 dev " + ab,
        "ip -n " + a + " link set " + ab + " up",
        "ip -n " + b + " addr add 198.51.100.2/24 dev " + ba,
        "ip -n " + b + " link set " + ba + " up",
        "ip -n " + b + " addr add 203.0.113.1/24 dev " + bc,
        "ip -n " + b + " link set " + bc + " mtu 1400 up",
        "ip -n " + c + " addr add 203.0.113.2/24 dev " + cb,
        "ip -n " + c + " link set " + cb + " mtu 1400 up",
        "ip -n " + a + " route add 203.0.113.0/24 via 198.51.100.2",
        "ip -n " + c + " route add 198.51.100.0/24 via 203.0.113.1",
        "ip netns exec " + b + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& step : steps) ASSERT_EQ(sh(step), 0) << step;
  }

  void TearDown() override {
    if (!made) return;
    // Removing a namespace removes its veth ends and rules with it.
    for (const auto& ns : {a, b, c}) sh("ip netns del " + ns);
  }

  void allowPingSockets() {
    ASSERT_EQ(sh("ip netns exec " + a + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), 0);
  }

  // Runs `fn` with its own loop on a thread inside namespace A.
  template <class T>
  T inA(const std::function<T(asio::io_context&)>& fn) {
    std::optional<T> out;
    onThreadIn(a, [&] {
      asio::io_context io;
      out = fn(io);
    });
    return *out;
  }

  EchoResult echo(const std::string& target, int size, std::chrono::milliseconds timeout = 1s) {
    return inA<EchoResult>([&](asio::io_context& io) {
      LinuxDfEchoLink link(io.get_executor());
      return runFor(io, link.echo(target, size, timeout), 10s);
    });
  }

  // probeThrough's answer, or the PathProbeUnavailable text as "unavailable: ...".
  std::string probe(const std::string& target, int size) {
    return inA<std::string>([&](asio::io_context& io) -> std::string {
      LinuxDfEchoLink link(io.get_executor());
      try {
        switch (runFor(io, probeThrough(link, size, target), 10s)) {
          case PathProbeResult::ok:
            return "ok";
          case PathProbeResult::tooBigLocal:
            return "tooBigLocal";
          case PathProbeResult::tooBigPath:
            return "tooBigPath";
          case PathProbeResult::unsupported:
            return "unsupported";
        }
      } catch (const PathProbeUnavailable& e) {
        return "unavailable: " + e.message();
      }
      return "?";
    });
  }

  std::string a, b, c;
  bool made = false;
};

const EchoResult kReply{EchoOutcome::reply, std::nullopt};
const EchoResult kTooBigLocal{EchoOutcome::tooBigLocal, std::nullopt};

TEST_F(DfEchoChain, ReplyThroughTheChainOnRawAndPingSockets) {
  // A new namespace allows no ping socket: the raw socket answers.
  EXPECT_EQ(echo("203.0.113.2", 1372), kReply);
  EXPECT_EQ(probe("203.0.113.2", 1372), "ok");
  allowPingSockets();
  EXPECT_EQ(echo("203.0.113.2", 1372), kReply);
  EXPECT_EQ(echo("198.51.100.2", 0), kReply);
}

TEST_F(DfEchoChain, LargerThanTheLocalLinkIsTooBigLocal) {
  EXPECT_EQ(echo("203.0.113.2", 1473), kTooBigLocal);
  EXPECT_EQ(probe("198.51.100.2", 1473), "tooBigLocal");
  EXPECT_EQ(echo("198.51.100.2", 1472), kReply) << "1500 bytes fit the local link exactly";
}

TEST_F(DfEchoChain, TooBigForTheNarrowHopGetsNoReplyThenIsKnownLocally) {
  // B cannot forward 1401 bytes without fragmenting: the echo dies there.
  auto first = echo("203.0.113.2", 1373);
  EXPECT_EQ(first.outcome, EchoOutcome::noReply) << first.toString();
  // B's "fragmentation needed" taught A's kernel the path MTU.
  EXPECT_EQ(echo("203.0.113.2", 1373), kTooBigLocal);
  EXPECT_EQ(echo("203.0.113.2", 1372), kReply);
}

TEST_F(DfEchoChain, DroppedOnTheWayIsNoReply) {
  ASSERT_EQ(sh("ip netns exec " + b + " nft add table inet qbdrop"), 0);
  ASSERT_EQ(sh("ip netns exec " + b +
               " nft add chain inet qbdrop qbfwd '{ type filter hook forward priority 0; policy accept; }'"),
            0);
  ASSERT_EQ(
      sh("ip netns exec " + b + " nft add rule inet qbdrop qbfwd ip daddr 203.0.113.2 ip protocol icmp drop"),
      0);
  EXPECT_EQ(echo("203.0.113.2", 100, 500ms), (EchoResult{EchoOutcome::noReply, std::nullopt}));
  EXPECT_EQ(probe("203.0.113.2", 100), "tooBigPath");
  EXPECT_EQ(echo("198.51.100.2", 100), kReply) << "B itself still answers";
}

TEST_F(DfEchoChain, NoRouteIsUnavailable) {
  EXPECT_EQ(echo("192.0.2.1", 100), EchoResult::unavailable("send: ENETUNREACH (network unreachable)"));
  EXPECT_EQ(probe("192.0.2.1", 100), "unavailable: send: ENETUNREACH (network unreachable)");
  EXPECT_EQ(probe("192.0.2", 100), "unavailable: probe target \"192.0.2\" is not an IPv4 address");
}

TEST_F(DfEchoChain, ConcurrentEchoesEachGetTheirOwnAnswer) {
  auto results = inA<std::vector<EchoResult>>([&](asio::io_context& io) {
    LinuxDfEchoLink link(io.get_executor());
    std::vector<EchoResult> got(3);
    int done = 0;
    auto one = [&](int i, std::string target, int size) -> asio::awaitable<void> {
      got[i] = co_await link.echo(std::move(target), size, 1s);
      ++done;
    };
    asio::co_spawn(io, one(0, "203.0.113.2", 100), [](std::exception_ptr) {});
    asio::co_spawn(io, one(1, "198.51.100.2", 1473), [](std::exception_ptr) {});
    asio::co_spawn(io, one(2, "198.51.100.2", 200), [](std::exception_ptr) {});
    qb::testing::driveUntil(
        io, [&] { return done == 3; }, 10s);
    return got;
  });
  EXPECT_EQ(results[0], kReply);
  EXPECT_EQ(results[1], kTooBigLocal);
  EXPECT_EQ(results[2], kReply);
}

// Echoes that wait for a reply hold a worker thread and a socket each: only a
// few run at once, and the rest answer busy at once instead of starting more.
TEST_F(DfEchoChain, EchoesBeyondTheWorkerPoolAnswerBusy) {
  ASSERT_EQ(sh("ip netns exec " + b + " nft add table inet qbdrop"), 0);
  ASSERT_EQ(sh("ip netns exec " + b +
               " nft add chain inet qbdrop qbfwd '{ type filter hook forward priority 0; policy accept; }'"),
            0);
  ASSERT_EQ(
      sh("ip netns exec " + b + " nft add rule inet qbdrop qbfwd ip daddr 203.0.113.2 ip protocol icmp drop"),
      0);
  constexpr int kAsked = 10;
  auto results = inA<std::vector<EchoResult>>([&](asio::io_context& io) {
    LinuxDfEchoLink link(io.get_executor());
    std::vector<EchoResult> got(kAsked + 1);
    int done = 0;
    auto one = [&](int i, std::string target) -> asio::awaitable<void> {
      got[i] = co_await link.echo(std::move(target), 100, 1s);
      ++done;
    };
    for (int i = 0; i < kAsked; ++i) asio::co_spawn(io, one(i, "203.0.113.2"), [](std::exception_ptr) {});
    qb::testing::driveUntil(
        io, [&] { return done == kAsked; }, 10s);
    // The workers are free again.
    asio::co_spawn(io, one(kAsked, "198.51.100.2"), [](std::exception_ptr) {});
    qb::testing::driveUntil(
        io, [&] { return done == kAsked + 1; }, 10s);
    return got;
  });
  int waited = 0, busy = 0;
  for (int i = 0; i < kAsked; ++i) {
    if (results[i] == EchoResult{EchoOutcome::noReply, std::nullopt}) ++waited;
    if (results[i] == EchoResult::unavailable("echo probe busy")) ++busy;
  }
  EXPECT_EQ(waited, LinuxDfEchoLink::kMaxWorkers);
  EXPECT_EQ(busy, kAsked - LinuxDfEchoLink::kMaxWorkers);
  EXPECT_EQ(results[kAsked], kReply);
}

}  // namespace
}  // namespace qb::helper
