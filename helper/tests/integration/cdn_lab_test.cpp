// A session through a CDN in the lab (tests/rig): a TLS WebSocket test edge
// of ours runs in the lab's internet host, with a certificate of the lab's
// test CA, and forwards each lane's WebSocket payload to the lab server's
// TCP port. The engine runs in the lab's client host with a "cdnws" request
// whose lane leads to that edge: the VPN client reaches the server through
// the local bridge, the session reports "cdnws", a ping goes through the
// tunnel, and the disconnect takes the bridge, its port guard entry and the
// lane routing rules down with everything else.
//
// The parent test starts the edge (this binary again, in the internet host),
// runs the engine's half in the client host, then tells the edge to stop
// through a mark in a folder of the build, which every host sees.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/cdn/lane_target.hpp"
#include "helper/engine/tunnel_engine.hpp"
#include "helper/testing/fake_host_resolver.hpp"
#include "helper/testing/tunnel_engine_test_view.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"
#include "helper/tests/unit/cdn/test_edge.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;
namespace asio = boost::asio;
using asio::ip::tcp;

// These variables carry the parent's settings to the processes it starts in the lab's hosts; both
// sides name them through these constants.
constexpr const char* kCdnEdgeFlag = "QB_CDN_EDGE_IN_LAB";
constexpr const char* kCdnLabMarks = "QB_CDN_LAB_MARKS";
constexpr const char* kCdnLabEdgePort = "QB_CDN_LAB_EDGE_PORT";
// Bounds the edge's life, so one whose stop mark never comes still ends by itself.
constexpr auto kCdnEdgeLife = std::chrono::seconds(300);

// ---- the parent, outside the lab ----

class CdnLab : public LabParentTest {
 protected:
  CdnLab()
      : LabParentTest("qb-cdn-lab-",
                      {"QB_RIG_CLIENT_PID", "QB_RIG_INTERNET_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}
};

TEST_F(CdnLab, ASessionThroughATestEdgeConnectsCarriesAPingAndTearsTheBridgeDown) {
  // The pid keeps runs at the same time apart; the folder is emptied first because a pid can come
  // round again.
  const fs::path marks = fs::path(self).parent_path() / ("qb-cdn-lab-" + std::to_string(::getpid()));
  fs::remove_all(marks);
  fs::create_directories(marks);
  // Writes the stop mark on leaving the block below, also when an ASSERT returns early. `edge`
  // comes from std::async, so its destructor waits for the edge process; without the mark that
  // wait would last up to kCdnEdgeLife.
  struct StopEdge {
    fs::path marks;
    ~StopEdge() { std::ofstream(marks / "stop").put('\n'); }
  };

  const std::string internet = env["QB_RIG_INTERNET_PID"];
  // Runs beside this thread, since runProgram returns only when the edge has ended. nsenter joins
  // the internet host's pid, mount and network namespaces, and env hands over the variables that
  // the edge case reads.
  auto edge = std::async(std::launch::async, [&] {
    return runProgram({"/usr/bin/nsenter", "-t", internet, "-p", "-m", "-n", "--", "/usr/bin/env",
                       std::string(kCdnEdgeFlag) + "=1", "QB_CDN_EDGE_NETNS=" + netNamespace(internet),
                       "QB_RIG_DIR=" + env["QB_RIG_DIR"], std::string(kCdnLabMarks) + "=" + marks.string(),
                       self, "--gtest_filter=CdnEdgeInLab.*", "--gtest_color=no"});
  });
  Ran inner;
  {
    StopEdge stop{marks};
    std::string port;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // wait_for is both the pause between two looks and the early way out when the edge process
    // ends before it has written its port.
    while (port.empty() && std::chrono::steady_clock::now() < end &&
           edge.wait_for(200ms) != std::future_status::ready) {
      std::error_code ec;
      if (fs::exists(marks / "edge-port", ec)) port = readText(marks / "edge-port");
    }
    ASSERT_FALSE(port.empty()) << "the edge did not start";
    inner = inLabEngineRun(env, self, "CdnInLab.*", std::string(kCdnLabEdgePort) + "=" + port);
  }
  // The stop mark is written by now. The folder may go only after the edge has ended, as the edge
  // looks for the mark there.
  const Ran edgeRan = edge.get();
  fs::remove_all(marks);
  EXPECT_EQ(inner.exitCode, 0) << inner.output << edgeRan.output;
  // Exit code 0 is not enough: gtest also gives it when the filter matches nothing or the case is
  // skipped.
  EXPECT_NE(inner.output.find("[  PASSED  ] 1 test."), std::string::npos) << inner.output;
  EXPECT_EQ(edgeRan.exitCode, 0) << edgeRan.output;
  EXPECT_NE(edgeRan.output.find("[  PASSED  ] 1 test."), std::string::npos) << edgeRan.output;
}

// ---- the edge, in the internet host ----

// Pipes one upgraded lane to the server's TCP port, both ways, until either
// side ends.
asio::awaitable<void> cdnLabForward(std::shared_ptr<EdgeConn> conn, tcp::endpoint server) {
  auto up = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [connectError] = co_await up->async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connectError) {
    conn->destroy();
    co_return;
  }
  // Takes the lane and the socket as parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures would stay in this closure, which dies with the outer
  // function and may go before the detached half has ended.
  auto down = [](std::shared_ptr<EdgeConn> lane, std::shared_ptr<tcp::socket> from) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      auto [error, n] =
          co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      auto frame = nodeFrame(wsop::kBinary, std::span<const std::uint8_t>(buffer.data(), n));
      // A throwing send must still reach destroy() below; thrown out of a detached coroutine, the
      // error would be lost and destroy() skipped.
      try {
        co_await lane->sendRaw(std::move(frame));
      } catch (const std::exception&) {
        break;
      }
    }
    lane->destroy();
  };
  asio::co_spawn(co_await asio::this_coro::executor, down(conn, up), asio::detached);
  while (auto frame = co_await conn->nextFrame()) {
    if (frame->opcode == wsop::kClose) break;
    // A fragmented message goes on in continuation frames. TCP needs only the bytes in order, so
    // their payloads are written as they come; other frames, such as pings, carry no tunnel data.
    if (frame->opcode != wsop::kBinary && frame->opcode != wsop::kContinuation) continue;
    auto [error, n] =
        co_await asio::async_write(*up, asio::buffer(frame->payload), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  boost::system::error_code ignored;
  // Ends the read still pending in `down`, which lets that half finish.
  up->close(ignored);
  conn->destroy();
}

TEST(CdnEdgeInLab, ForwardsEachLaneToTheServer) {
  if (!inLabHost(kCdnEdgeFlag, "QB_CDN_EDGE_NETNS", {"QB_RIG_DIR", kCdnLabMarks}, "internet")) return;
  const char* rigDir = std::getenv("QB_RIG_DIR");
  const char* marksDir = std::getenv(kCdnLabMarks);
  auto facts = parseEnv(readText(fs::path(rigDir) / "lab.env"));
  const fs::path pki = fs::path(rigDir) / "pki";
  const std::string echoName = facts["QB_RIG_ECHO_NAME"];
  // The certificate is the rig's own for the echo name, the same name that the engine's request
  // gives as the lane's host.
  TestPki edgePki{readText(pki / "ca.pem"), readText(pki / (echoName + ".pem")),
                  readText(pki / (echoName + ".key"))};
  const tcp::endpoint server(asio::ip::make_address(facts["QB_RIG_SERVER_ADDR"]),
                             static_cast<std::uint16_t>(std::stoi(facts["QB_RIG_SERVER_PORT"])));

  asio::io_context io;
  TestEdge edge(io, edgePki, {facts["QB_RIG_ECHO_ADDR"]});
  int lanes = 0;
  edge.onUpgrade = [&](std::shared_ptr<EdgeConn> conn) {
    ++lanes;
    asio::co_spawn(io, cdnLabForward(std::move(conn), server), asio::detached);
  };
  const fs::path marks = marksDir;
  { std::ofstream(marks / "edge-port.tmp") << edge.port; }
  // The parent polls for this name, so the finished file is moved into place: it sees either no
  // file or the whole port number, never an empty or half-written one.
  fs::rename(marks / "edge-port.tmp", marks / "edge-port");

  const auto end = std::chrono::steady_clock::now() + kCdnEdgeLife;
  std::error_code ec;
  // Serves lanes in slices of 200 ms and looks for the stop mark between them. A loop that ran out
  // of work stays stopped, and without restart() later slices would return at once and do nothing.
  while (!fs::exists(marks / "stop", ec) && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(200));
    if (io.stopped()) io.restart();
  }
  EXPECT_TRUE(fs::exists(marks / "stop", ec)) << "nobody stopped the edge";
  EXPECT_GE(lanes, 1) << "no lane reached the edge";
  std::cout << "edge forwarded " << lanes << " lanes\n";
}

// ---- the engine, in the client host ----

class CdnInLab : public AttemptInLab {
 protected:
  void TearDown() override {
    // A case cut short by an ASSERT still has a running engine here. It is shut down on the live
    // loop and freed before the base fixture's own teardown.
    if (engine) {
      runFor(io, engine->shutdown(), 120s, kCdnLabReal);
      engine.reset();
    }
    AttemptInLab::TearDown();
  }

  static constexpr qb::testing::RunOptions kCdnLabReal{std::chrono::milliseconds(0),
                                                       std::chrono::seconds(300)};
  std::unique_ptr<TunnelEngine> engine;
};

TEST_F(CdnInLab, ACdnwsSessionThroughTheEdge) {
  const char* portText = std::getenv(kCdnLabEdgePort);
  if (!portText || !*portText) GTEST_SKIP() << "the parent's CDN case runs this one";
  const int edgePort = std::stoi(portText);
  const std::string echoName = facts["QB_RIG_ECHO_NAME"];
  const std::string echoAddr = facts["QB_RIG_ECHO_ADDR"];
  addLaneTrustedRoot(readText(facts["QB_RIG_CA"]));

  auto rpcGuard = guard;
  engineDeps.onBridgePort = [rpcGuard](std::optional<int> port) { return rpcGuard->setBridgePort(port); };
  std::error_code ec;
  engineDeps.selfPath = fs::read_symlink("/proc/self/exe", ec).string();
  auto resolver = std::make_shared<FakeHostResolver>();
  resolver->answers[echoName] = {echoAddr};
  engineDeps.hostResolver = resolver;
  std::vector<VpnState> states;
  // The engine outlives this body and may report states during TearDown, when `states` is gone.
  // Declared after `states`, the token dies first, and the observer then stops writing.
  const rt::LifeToken observing;
  engineDeps.statusObserver = [&states, life = observing.view()](const VpnStatus& s) {
    if (life.alive()) states.push_back(s.state);
  };
  engine = std::make_unique<TunnelEngine>(engineDeps, "cdn-lab");

  ConnectRequest request = labRequest(facts["QB_RIG_PASSWORD"]);
  logger->redactor->add(request.password);
  request.transport = "cdnws";
  CdnEndpoint endpoint;
  endpoint.serverId = "lab-1";
  endpoint.tlsName = facts["QB_RIG_SERVER_NAME"];
  endpoint.hosts = {echoName};
  endpoint.ports = {edgePort};
  endpoint.path = "/qb-lane";
  CdnLane lane;
  lane.cdnEndpoints = {endpoint};
  // The same address that the resolver answers, so either way of picking an edge leads to the
  // test's, and the status can be checked against it.
  lane.cdnEdgeIps = {echoAddr};
  request.cdnLane = lane;

  runFor(io, engine->connect(request, std::nullopt, false), 30s, kCdnLabReal);
  auto reached = [&states](VpnState state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  };
  // An error state ends the wait too, so a failed connect shows the engine's message at once and
  // not after 180 s.
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::connected) || reached(VpnState::error); }, 180s, kCdnLabReal));
  ASSERT_TRUE(reached(VpnState::connected)) << engine->currentStatus().errorMessage.value_or("");

  const auto map = engine->statusMap(engine->currentStatus());
  EXPECT_EQ(map.at("transport").as_string(), "cdnws");
  EXPECT_EQ(map.at("cdnHost").as_string(), echoName);
  EXPECT_EQ(map.at("cdnEdge").as_string(), echoAddr);
  const TunnelEngineTestView view(*engine);
  ASSERT_TRUE(view.session() && view.session()->cdn.bridge);
  // Kept in a local because the checks after the disconnect need the port once the bridge is gone.
  const int bridgePort = view.session()->cdn.bridge->port();
  EXPECT_TRUE(checkPortOwner(bridgePort, ::getpid()).owned());
  const auto guarded = programOutput({"/usr/sbin/nft", "list", "table", "inet", NftRpcGuard::kTable});
  EXPECT_TRUE(hasLine(guarded, std::to_string(bridgePort))) << guarded;
  const auto rules = programOutput({"/usr/sbin/ip", "rule"});
  EXPECT_NE(rules, before.rules) << "no lane routing rule";

  const std::string gateway = facts["QB_RIG_TUNNEL_GATEWAY"];
  // The bridge relays the tunnel on this thread's loop: keep it turning
  // while the ping waits for its answer.
  auto pinging = std::async(std::launch::async, [gateway] {
    return runProgram({*findExecutable("busybox"), "ping", "-c", "1", "-W", "5", gateway});
  });
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return pinging.wait_for(0s) == std::future_status::ready; }, 30s, kCdnLabReal));
  const auto ping = pinging.get();
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  // An answer alone does not show the way it took, so the route to the gateway is checked as well.
  const auto viaTunnel = programOutput({"/usr/sbin/ip", "route", "get", gateway});
  EXPECT_TRUE(hasLine(viaTunnel, "dev vpn_vpn")) << viaTunnel;

  runFor(io, engine->disconnect(), 120s, kCdnLabReal);
  EXPECT_EQ(states.back(), VpnState::disconnected);
  EXPECT_EQ(checkPortOwner(bridgePort, ::getpid()).holder, PortHolder::nobody);
  const auto unguarded = programOutput({"/usr/sbin/nft", "list", "table", "inet", NftRpcGuard::kTable});
  EXPECT_FALSE(hasLine(unguarded, std::to_string(bridgePort))) << unguarded;
  tornDown = true;
  EXPECT_EQ(pictureOfHost(), before) << "before:\n" << before << "\nafter:\n" << pictureOfHost();
  EXPECT_FALSE(dhcpClientRuns());
}

}  // namespace
}  // namespace qb::helper
