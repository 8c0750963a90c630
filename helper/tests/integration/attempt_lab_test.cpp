// One connection attempt of the engine against the lab's SoftEther server
// (tests/rig), inside the lab's client host, on the real LinuxNetwork,
// SoftEtherBackend and NftKillSwitch: a connected tunnel with its lease,
// split routes, IPv6 guard, DNS and MTU that a ping goes through; a wrong
// password; a server whose DHCP is off. After the teardown the host is as it
// was. The parent test finds or makes a lab and re-runs this binary in the
// client host, as the SoftEther session lab test does.
//
// The lab's client build sends no SNI of ours, negotiates no packet sizes and
// takes no transport selection: those paths of the attempt are covered only
// by the unit tests on fakes (helper/tests/unit/engine/attempt_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "helper/tests/integration/engine_lab_fixture.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

class AttemptLab : public LabParentTest {
 protected:
  AttemptLab()
      : LabParentTest("qb-attempt-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR", "QB_RIG_VPNCLIENT_DIR"}) {}

  // Runs the inner tests matching `filter` in the lab's client host.
  Ran inside(const std::string& filter) { return inLabEngineRun(env, self, filter); }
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

}  // namespace
}  // namespace qb::helper
