// The don't-fragment echo against the real kernel, in a chain of three
// network namespaces that each test makes and removes:
//
//   client 198.51.100.1 --- 198.51.100.2 router 203.0.113.1 ===(MTU 1400)=== 203.0.113.2 target
//
// The probe's socket lives in the client: the test runs its loop on a thread
// that entered it, and the echo's worker thread inherits that namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/integration/routed_chain.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/path_probe.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
namespace asio = boost::asio;

class DfEchoChain : public RoutedChainTest {
 protected:
  DfEchoChain() : RoutedChainTest("df", std::nullopt, 1400) {}

  void allowPingSockets() {
    ASSERT_EQ(sh("ip netns exec " + client + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), 0);
  }

  // Runs `fn` with its own loop on a thread inside the client namespace.
  template <class T>
  T inClient(const std::function<T(asio::io_context&)>& fn) {
    std::optional<T> out;
    onThreadIn(client, [&] {
      asio::io_context io;
      out = fn(io);
    });
    return *out;
  }

  EchoResult echo(const std::string& target, int size, std::chrono::milliseconds timeout = 1s) {
    return inClient<EchoResult>([&](asio::io_context& io) {
      LinuxDfEchoLink link(io.get_executor());
      return runFor(io, link.echo(target, size, timeout), 10s);
    });
  }

  // probeThrough's answer, or the PathProbeUnavailable text as "unavailable: ...".
  std::string probe(const std::string& target, int size) {
    return inClient<std::string>([&](asio::io_context& io) -> std::string {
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
  ASSERT_EQ(sh("ip netns exec " + router + " nft add table inet qbdrop"), 0);
  ASSERT_EQ(sh("ip netns exec " + router +
               " nft add chain inet qbdrop qbfwd '{ type filter hook forward priority 0; policy accept; }'"),
            0);
  ASSERT_EQ(sh("ip netns exec " + router +
               " nft add rule inet qbdrop qbfwd ip daddr 203.0.113.2 ip protocol icmp drop"),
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
  auto results = inClient<std::vector<EchoResult>>([&](asio::io_context& io) {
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
  ASSERT_EQ(sh("ip netns exec " + router + " nft add table inet qbdrop"), 0);
  ASSERT_EQ(sh("ip netns exec " + router +
               " nft add chain inet qbdrop qbfwd '{ type filter hook forward priority 0; policy accept; }'"),
            0);
  ASSERT_EQ(sh("ip netns exec " + router +
               " nft add rule inet qbdrop qbfwd ip daddr 203.0.113.2 ip protocol icmp drop"),
            0);
  constexpr int kAsked = 10;
  auto results = inClient<std::vector<EchoResult>>([&](asio::io_context& io) {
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
