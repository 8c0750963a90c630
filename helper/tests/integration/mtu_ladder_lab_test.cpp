// The MTU ladder against the real helper service in the lab, over its socket
// as the app drives it: the helper's "mtuProbe" measures and its "setMtu"
// changes the live tunnel adapter. The probes go outside the tunnel (a host
// route by the lab's server), so they meet real links: past the server's link
// to the internet host, cut to 1420, the server answers "fragmentation
// needed" and the ladder lowers the tunnel to 1420; towards the server itself
// the path carries 1500 and the ladder raises the tunnel again.
//
// The parent test starts the helper and connects it with the lab's verbs, then
// re-runs this binary in the client host, where the inner test is the
// helper's client.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "helper/client/helper_client.hpp"
#include "helper/client/helper_mtu.hpp"
#include "helper/client/helper_vpn_engine.hpp"
#include "helper/platform/linux/net/tunnel_route_hold.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"
#include "qb_core/mtu/mtu_ladder.hpp"
#include "qb_core/mtu/mtu_tester.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;
using namespace std::chrono_literals;

// The internet host's echo address: behind the server's second link.
constexpr const char* kMtuLadderFarHost = "203.0.113.10";
constexpr int kMtuLadderFarLink = 1420;

class MtuLadderLab : public LabParentTest {
 protected:
  MtuLadderLab()
      : LabParentTest("qb-mtu-ladder-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_SERVER_ADDR"}) {}
};

TEST_F(MtuLadderLab, LowersAndRaisesTheLiveTunnelThroughTheHelper) {
  const std::string rig = env["QB_RIG_DIR"];
  const std::uintmax_t from = labHelperLogSize(rig);
  // The server's link to the internet host narrowed for this test, and put
  // back after it (the lab may be the caller's).
  auto width = lab->run({"exec", "server", "cat", "/sys/class/net/eth1/mtu"});
  ASSERT_EQ(width.exitCode, 0) << width.output;
  const std::string wide = width.output.substr(0, width.output.find('\n'));
  auto narrowed = lab->run(
      {"exec", "server", "ip", "link", "set", "dev", "eth1", "mtu", std::to_string(kMtuLadderFarLink)});
  ASSERT_EQ(narrowed.exitCode, 0) << narrowed.output;
  struct Widen {
    LabInUse& lab;
    std::string mtu;
    ~Widen() { lab.run({"exec", "server", "ip", "link", "set", "dev", "eth1", "mtu", mtu}); }
  } widen{*lab, wide};
  auto started = lab->run({"helper-start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << labHelperLog(rig, from);
  auto connected =
      lab->run({"qbctl", "--user", "1000", "connect", "--entries", "buc-1=" + env["QB_RIG_SERVER_ADDR"]});
  auto up = lab->run({"qbctl", "wait", "connected", std::to_string(60 * labWaitScale())});
  Ran ran;
  if (connected.exitCode == 0 && up.exitCode == 0) ran = inLabEngineRun(env, self, "MtuLadderInLab.*");
  auto down = lab->run({"qbctl", "--user", "1000", "disconnect"});
  auto stopped = lab->run({"helper-stop"});
  const std::string log = labHelperLog(rig, from);
  ASSERT_EQ(connected.exitCode, 0) << connected.output << log;
  ASSERT_EQ(up.exitCode, 0) << up.output << log;
  EXPECT_EQ(ran.exitCode, 0) << ran.output << "\nthe helper's log:\n" << log;
  EXPECT_TRUE(hasLine(ran.output, "[  PASSED  ] 1 test")) << ran.output;
  EXPECT_EQ(down.exitCode, 0) << down.output;
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output << log;
  EXPECT_TRUE(hasLine(log, "tunnel MTU")) << log;
  std::istringstream lines(ran.output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("lowered: ") || line.starts_with("raised: ")) std::printf("%s\n", line.c_str());
}

// ---- inside the client host, with the helper connected ----

class MtuLadderInLab : public InLabTest {
 protected:
  void SetUp() override {
    InLabTest::SetUp();
    if (!inLab()) return;
    ASSERT_FALSE(facts["QB_RIG_SERVER_ADDR"].empty());
    // The far host outside the tunnel, and no path MTU the kernel learnt before.
    route = runProgram({"ip", "route", "replace", std::string(kMtuLadderFarHost) + "/32", "via",
                        facts["QB_RIG_SERVER_ADDR"], "dev", "eth0"});
    ASSERT_EQ(route.exitCode, 0) << route.output;
    // While the tunnel is up, routes on eth0 hold nothing outside it: user 0
    // finds the far host, as a server, in the table of the servers' pins.
    pinRoute = runProgram({"ip", "route", "replace", std::string(kMtuLadderFarHost) + "/32", "via",
                           facts["QB_RIG_SERVER_ADDR"], "dev", "eth0", "table",
                           std::to_string(TunnelRouteHold::kPinTable)});
    ASSERT_EQ(pinRoute.exitCode, 0) << pinRoute.output;
    runProgram({"ip", "route", "flush", "cache"});
  }

  void TearDown() override {
    if (route.exitCode == 0) runProgram({"ip", "route", "del", std::string(kMtuLadderFarHost) + "/32"});
    if (pinRoute.exitCode == 0)
      runProgram({"ip", "route", "del", std::string(kMtuLadderFarHost) + "/32", "table",
                  std::to_string(TunnelRouteHold::kPinTable)});
  }

  MtuLadderOutcome ladder(HelperVpnEngine& engine, const std::string& target, int current,
                          NetworkFlags& flags) {
    SenderMtuTester tester([&] { return firstSupportedMtuSender({helperMtuSender(engine)}); },
                           MtuProbe{2, {target}});
    MtuLadder::AfterConnect run;
    run.alive = [] { return true; };
    run.traffic = [] { return true; };
    run.engineTakesMtu = true;
    run.raiseAllowed = true;
    run.current = current;
    run.flags = &flags;
    run.engine = helperLiveMtu(engine);
    run.now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    run.tester = &tester;
    return runFor(io, MtuLadder::afterConnect(run), 60s);
  }

  static std::string adapterMtu() { return readText("/sys/class/net/vpn_vpn/mtu"); }

  boost::asio::io_context io;
  Ran route;
  Ran pinRoute;
};

TEST_F(MtuLadderInLab, MeasuresLowersAndRaises) {
  HelperVpnEngine engine(io.get_executor(),
                         [] { return HelperClient::connect(std::string(kDefaultHelperSocketPath)); });
  ASSERT_EQ(adapterMtu(), "1500\n");

  NetworkFlags far;
  const auto lowered = ladder(engine, kMtuLadderFarHost, 1500, far);
  EXPECT_EQ(lowered.measured, kMtuLadderFarLink) << lowered.toString();
  EXPECT_EQ(lowered.live, kMtuLadderFarLink) << lowered.toString();
  EXPECT_EQ(lowered.advice, MtuAdvice::keep) << lowered.toString();
  EXPECT_EQ(adapterMtu(), std::to_string(kMtuLadderFarLink) + "\n");
  EXPECT_EQ(far.maxMtu, kMtuLadderFarLink);

  // Towards the server the path carries 1500: the ladder steps the live
  // tunnel up from 1420, each step set through the helper before it is probed.
  NetworkFlags near;
  const auto raised = ladder(engine, facts["QB_RIG_SERVER_ADDR"], kMtuLadderFarLink, near);
  ASSERT_TRUE(raised.live.has_value()) << raised.toString();
  EXPECT_GT(*raised.live, kMtuLadderFarLink) << raised.toString();
  EXPECT_FALSE(raised.restoreFailed) << raised.toString();
  EXPECT_EQ(adapterMtu(), std::to_string(*raised.live) + "\n") << raised.toString();
  std::printf("lowered: %s\nraised: %s\n", lowered.toString().c_str(), raised.toString().c_str());

  runFor(io, engine.dispose(), 10s);
}

}  // namespace
}  // namespace qb::helper
