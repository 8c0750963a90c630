// The engine's "mtuProbe" with real don't-fragment echoes, in three network
// namespaces that each test makes and removes:
//
//   client 198.51.100.1 (MTU 1400) --- 198.51.100.2 router 203.0.113.1 ===(MTU 1280)=== 203.0.113.2 target
//
// The engine runs on the harness (its VPN client and host are fakes) on a
// thread inside the client namespace; only its probes are real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper/platform/linux/net/linux_df_echo_link.hpp"
#include "helper/platform/linux/net/path_probe.hpp"
#include "helper/testing/engine_harness.hpp"
#include "helper/tests/integration/namespace_support.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
namespace asio = boost::asio;

// Echoes through the namespace's own kernel.
class RealEchoProbe : public PathProbe {
 public:
  explicit RealEchoProbe(asio::any_io_executor executor) : _link(std::move(executor)) {}
  asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) override {
    co_return co_await probeThrough(_link, payloadSize, std::move(target));
  }

 private:
  LinuxDfEchoLink _link;
};

class MtuProbeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("command -v ip") != 0) GTEST_SKIP() << "needs iproute2";
    const std::string id = std::to_string(::getpid() % 100000);
    client = "qbmpC" + id;
    router = "qbmpR" + id;
    target = "qbmpT" + id;
    made = true;
    const std::string cr = "qmc" + id, rc = "qmrc" + id, rt = "qmrt" + id, tr = "qmt" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + client,
        "ip netns add " + router,
        "ip netns add " + target,
        "ip link add " + cr + " netns " + client + " type veth peer name " + rc + " netns " + router,
        "ip link add " + rt + " netns " + router + " type veth peer name " + tr + " netns " + target,
        "ip -n " + client + " link set lo up",
        "ip -n " + client + " addr add 198.51.100.1/24 dev " + cr,
        "ip -n " + client + " link set " + cr + " mtu 1400 up",
        "ip -n " + router + " addr add 198.51.100.2/24 dev " + rc,
        "ip -n " + router + " link set " + rc + " mtu 1400 up",
        "ip -n " + router + " addr add 203.0.113.1/24 dev " + rt,
        "ip -n " + router + " link set " + rt + " mtu 1280 up",
        "ip -n " + target + " addr add 203.0.113.2/24 dev " + tr,
        "ip -n " + target + " link set " + tr + " mtu 1280 up",
        "ip -n " + client + " route add 203.0.113.0/24 via 198.51.100.2",
        "ip -n " + target + " route add 198.51.100.0/24 via 203.0.113.1",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& step : steps) ASSERT_EQ(sh(step), 0) << step;
  }

  void TearDown() override {
    if (!made) return;
    for (const auto& ns : {client, router, target}) sh("ip netns del " + ns);
  }

  std::string client, router, target;
  bool made = false;
};

TEST_F(MtuProbeChain, AnswersOkAtThePathMtuTooBigOnThePathAboveItAndTooBigLocallyAboveTheClientsMtu) {
  std::vector<std::string> got;
  std::vector<std::size_t> echoes;
  onThreadIn(client, [&] {
    EngineHarness h;
    h.network->realProbe = std::make_shared<RealEchoProbe>(h.io().get_executor());
    h.connect(EngineHarness::request());
    if (!h.runUntil(VpnState::connected)) return;
    const qb::testing::RunOptions real{50ms, 30s};
    auto probe = [&](std::int64_t size, std::string host) {
      auto result = qb::testing::runFor(h.io(), h.engine->mtuProbe(size, host, std::nullopt), 1h, real);
      got.emplace_back(wireName(result));
      echoes.push_back(h.network->probes.size());
    };
    probe(1280, "203.0.113.2");
    probe(1281, "203.0.113.2");
    probe(1400, "198.51.100.2");
    probe(1401, "198.51.100.2");
    // Above the tunnel MTU the engine answers without an echo.
    probe(1501, "198.51.100.2");
    h.run(h.engine->disconnect());
  });
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "too_big_path", "ok", "too_big_local", "too_big_local"}));
  EXPECT_EQ(echoes, (std::vector<std::size_t>{1, 2, 3, 4, 4}));
}

}  // namespace
}  // namespace qb::helper
