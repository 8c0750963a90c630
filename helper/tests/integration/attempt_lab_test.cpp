// One connection attempt of the engine against the lab's SoftEther server
// (tests/rig), inside the lab's client host, on the real LinuxNetwork,
// SoftEtherBackend and NftKillSwitch: a connected tunnel with its lease,
// split routes, IPv6 guard, DNS and MTU that a ping goes through; a wrong
// password; a server whose DHCP is off; and a whole session run whose server
// is killed and started again. After the teardown the host is as it was.
// The parent test finds or makes a lab and re-runs this binary in the client
// host, as the SoftEther session lab test does.
//
// The lab's client build sends no SNI of ours, negotiates no packet sizes and
// takes no transport selection: those paths of the attempt are covered only
// by the unit tests on fakes (helper/tests/unit/engine/attempt/attempt_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "helper/engine/run/session_run.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"
#include "qb_core/testing/scope_exit.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

class AttemptLab : public LabParentTest {
 protected:
  AttemptLab()
      : LabParentTest("qb-attempt-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}

  // Runs the inner tests matching `filter` in the lab's client host.
  Ran inside(const std::string& filter, const std::string& extraEnv = "QB_SESSION_LAB_MARKS=") {
    return inLabEngineRun(env, self, filter, extraEnv);
  }

  // Whether `mark` appeared before `limit`, or before the inner run ended.
  static bool waitForMark(const fs::path& mark, std::future<Ran>& run, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (fs::exists(mark, ec)) return true;
      if (run.wait_for(200ms) == std::future_status::ready) return fs::exists(mark, ec);
    }
    return false;
  }
};

TEST_F(AttemptLab, OneAttemptOfTheEngineInTheLabClientHost) {
  auto up = inside("AttemptInLab.ConnectsAndLeavesNothing:AttemptInLab.WrongPasswordIsRefused");
  EXPECT_EQ(up.exitCode, 0) << up.output;
  EXPECT_NE(up.output.find("[  PASSED  ] 2 tests."), std::string::npos) << up.output;

  // The server's DHCP off for the no-lease run, and on again whatever happens.
  auto off = lab->run({"nat-dhcp-off"});
  ASSERT_EQ(off.exitCode, 0) << off.output;
  auto noLease = inside("AttemptInLab.NoLeaseAfterTheFullWait");
  auto on = lab->run({"nat-dhcp-on"});
  EXPECT_EQ(on.exitCode, 0) << on.output;
  EXPECT_EQ(noLease.exitCode, 0) << noLease.output;
  EXPECT_NE(noLease.output.find("[  PASSED  ] 1 test."), std::string::npos) << noLease.output;

  // A whole session run: the server is killed while the tunnel is up and
  // started again while the run waits to reconnect. The inner test marks
  // where it is in a folder of the build, which both sides see.
  const fs::path marks = fs::path(self).parent_path() / ("qb-session-lab-" + std::to_string(::getpid()));
  fs::remove_all(marks);
  fs::create_directories(marks);
  auto run = std::async(std::launch::async, [&] {
    return inside("AttemptInLab.ASessionRunReconnectsOnceTheKilledServerIsBack",
                  "QB_SESSION_LAB_MARKS=" + marks.string());
  });
  const bool connected = waitForMark(marks / "connected", run, 180s);
  EXPECT_TRUE(connected) << "the run never connected";
  if (connected) {
    auto kill = lab->run({"server-kill"});
    EXPECT_EQ(kill.exitCode, 0) << kill.output;
    EXPECT_TRUE(waitForMark(marks / "lost", run, 120s)) << "the loss was not seen";
    auto start = lab->run({"server-start"});
    EXPECT_EQ(start.exitCode, 0) << start.output;
  }
  auto session = run.get();
  // Started again whatever happened: later cases need it.
  lab->run({"server-start"});
  fs::remove_all(marks);
  EXPECT_EQ(session.exitCode, 0) << session.output;
  EXPECT_NE(session.output.find("[  PASSED  ] 1 test."), std::string::npos) << session.output;

  auto pgrepCall = inLabClientHost(env["QB_RIG_CLIENT_PID"]);
  pgrepCall.insert(pgrepCall.end(),
                   {"/usr/bin/pgrep", "-f", "^" + env["QB_RIG_VPNCLIENT_DIR"] + "/vpnclient execsvc"});
  auto left = runProgram(pgrepCall);
  EXPECT_EQ(left.exitCode, 1) << "vpnclient processes left: " << left.output;
}

TEST_F(AttemptInLab, ConnectsAndLeavesNothing) {
  const auto result = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
  ASSERT_EQ(result.outcome, Outcome::connected)
      << result.code.value_or("") << ": " << result.message.value_or("");

  const std::string gateway = facts["QB_RIG_TUNNEL_GATEWAY"];
  const auto routes = programOutput({"/usr/sbin/ip", "route"});
  EXPECT_TRUE(hasLine(routes, "0.0.0.0/1 via " + gateway + " dev vpn_vpn")) << routes;
  EXPECT_TRUE(hasLine(routes, "128.0.0.0/1 via " + gateway + " dev vpn_vpn")) << routes;
  EXPECT_TRUE(hasLine(routes, facts["QB_RIG_SERVER_ADDR"] + " via")) << routes;
  const auto routes6 = programOutput({"/usr/sbin/ip", "-6", "route"});
  // The kernel shows unreachable routes on "lo", whatever link they were added on.
  EXPECT_TRUE(hasLine(routes6, "unreachable ::/1 ")) << routes6;
  EXPECT_TRUE(hasLine(routes6, "unreachable 8000::/1 ")) << routes6;
  const auto address = programOutput({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "vpn_vpn"});
  EXPECT_TRUE(hasLine(address, "inet 198.18.")) << address;
  EXPECT_TRUE(hasLine(readText("/etc/resolv.conf"), "nameserver " + gateway)) << readText("/etc/resolv.conf");
  EXPECT_EQ(readText("/sys/class/net/vpn_vpn/mtu"), "1380\n");
  const auto block = programOutput({"/usr/sbin/nft", "list", "table", "inet", "quillbarrow"});
  EXPECT_TRUE(hasLine(block, "policy drop")) << block;
  // Through the tunnel, with the block on: the SecureNAT gateway answers.
  const auto ping = runProgram({*findExecutable("busybox"), "ping", "-c", "1", "-W", "3", gateway});
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  // And the internet beyond the server goes through the tunnel too.
  const auto beyond = programOutput({"/usr/sbin/ip", "route", "get", "203.0.113.10"});
  EXPECT_TRUE(hasLine(beyond, "dev vpn_vpn")) << beyond;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("tunnel up on lab-1 (peer ") != l.npos;
  }));

  tearDownAndCompare();
  EXPECT_FALSE(dhcpClientRuns());
}

TEST_F(AttemptInLab, WrongPasswordIsRefused) {
  const auto result = attemptOnce(labRequest("not-" + facts["QB_RIG_PASSWORD"]));
  EXPECT_EQ(result.outcome, Outcome::rejected);
  EXPECT_EQ(result.code, "auth_failed");
  expectQuietlyCleanedUp();
  tearDownAndCompare();
}

TEST_F(AttemptInLab, NoLeaseAfterTheFullWait) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = attemptOnce(labRequest(facts["QB_RIG_PASSWORD"]));
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_EQ(result.code, "server_unreachable");
  EXPECT_EQ(result.message, "no DHCP lease from the VPN");
  EXPECT_TRUE(result.noDhcp);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(session->macPolicy.oneOff()) << "the full wait switches the virtual MAC";
  expectQuietlyCleanedUp();
  tearDownAndCompare();
}

// The engine's whole run: connected, the server killed (the parent does it
// when told so by a mark), a loss and tries that fail while it is down, then
// connected again once it is back; a user stop leaves the host as it was.
TEST_F(AttemptInLab, ASessionRunReconnectsOnceTheKilledServerIsBack) {
  const char* marksDir = std::getenv("QB_SESSION_LAB_MARKS");
  if (!marksDir || !*marksDir) GTEST_SKIP() << "the parent's session case runs this one";
  const fs::path marks = marksDir;
  auto mark = [&marks](const char* name) { std::ofstream(marks / name).put('\n'); };
  auto request = labRequest(facts["QB_RIG_PASSWORD"]);
  logger->redactor->add(request.password);
  session = std::make_shared<Session>(
      std::move(request), false, std::nullopt,
      VirtualMacPolicy([] { return std::string("lab-install-id-0123456789"); }), AutoIntent{"lab", 1});
  std::vector<VpnState> states;
  const rt::Subscription observing =
      parts->status.observe([&states](const VpnStatus& s) { states.push_back(s.state); });
  // Shared with the run's completion: the run may end after this body, in
  // the fixture's teardown, when an assertion below stops the test early.
  const auto endedFlag = std::make_shared<bool>(false);
  const bool& ended = *endedFlag;
  boost::asio::co_spawn(io, runSession(parts->ctx, session, RunCallbacks{}),
                        [endedFlag](std::exception_ptr) { *endedFlag = true; });
  const qb::testing::RunOptions real{std::chrono::milliseconds(0), std::chrono::seconds(400)};
  // A test stopped early still ends its run here, while what the run's
  // observer writes into is alive; the fixture then tears the host down.
  const qb::testing::ScopeExit endRun([&] {
    if (ended) return;
    session->cancel();
    qb::testing::driveUntil(
        io, [&] { return ended; }, 120s, real);
  });
  auto reached = [&states](VpnState state, std::size_t from) {
    return std::find(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())),
                     states.end(), state) != states.end();
  };
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::connected, 0) || ended; }, 120s, real));
  ASSERT_FALSE(ended);
  const auto firstUp = states.size();
  mark("connected");
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::reconnecting, firstUp) || ended; }, 90s, real));
  EXPECT_FALSE(ended);
  mark("lost");
  const auto lostLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("tunnel lost: session ended") != l.npos;
  });
  EXPECT_NE(lostLine, lines.end());
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return reached(VpnState::connected, firstUp) || ended; }, 240s, real));
  EXPECT_FALSE(ended);
  EXPECT_EQ(std::count(states.begin(), states.end(), VpnState::error), 0);

  // The user's stop: the run ends disconnected and takes everything down.
  session->cancel();
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return ended; }, 120s, real));
  EXPECT_EQ(states.back(), VpnState::disconnected);
  tornDown = true;
  EXPECT_EQ(pictureOfHost(), before) << "before:\n" << before << "\nafter:\n" << pictureOfHost();
  EXPECT_FALSE(dhcpClientRuns());
}

}  // namespace
}  // namespace qb::helper
