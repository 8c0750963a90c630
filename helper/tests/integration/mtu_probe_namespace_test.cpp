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

#include "helper/testing/engine_harness.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/integration/routed_chain.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/path_probe.hpp"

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

class MtuProbeChain : public RoutedChainTest {
 protected:
  MtuProbeChain() : RoutedChainTest("mp", 1400, 1280) {}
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
