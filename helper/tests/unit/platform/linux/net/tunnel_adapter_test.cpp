#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using testing::failed;
using testing::NetworkUnderTest;
namespace fs = std::filesystem;

class TunnelAdapter : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  rt::ManualClock::Scope clock;
  NetworkUnderTest t;
  DhcpLease lease{"198.18.0.5", 20, "198.18.0.1", {"198.18.0.53"}};

  void machineWithIpv6(bool disabled) {
    fs::create_directories(t.paths.procSysNet + "/ipv4");
    fs::create_directories(t.paths.procSysNet + "/ipv6/conf/all");
    std::ofstream(t.paths.procSysNet + "/ipv6/conf/all/disable_ipv6") << (disabled ? "1\n" : "0\n");
  }
};

TEST_F(TunnelAdapter, BringUpSetsAddressSplitRoutesAndGuardInOrder) {
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre("-4 addr flush dev vpn_vpn", "addr replace 198.18.0.5/20 dev vpn_vpn",
                          "route replace 0.0.0.0/1 via 198.18.0.1 dev vpn_vpn",
                          "route replace 128.0.0.0/1 via 198.18.0.1 dev vpn_vpn",
                          "-6 route replace unreachable ::/1", "-6 route replace unreachable 8000::/1"));
  for (const auto& run : t.runner->runs) EXPECT_EQ(run->options.timeout, 30s) << run->line();

  t.runner->runs.clear();
  lease.router.reset();
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  EXPECT_EQ(t.runner->argLines("ip")[2], "route replace 0.0.0.0/1 dev vpn_vpn");
  EXPECT_EQ(t.runner->argLines("ip")[3], "route replace 128.0.0.0/1 dev vpn_vpn");
}

TEST_F(TunnelAdapter, GuardCommandsGetTheRestOfTheLimitButAtLeastOneSecond) {
  t.runner->otherwise([](const testing::FakeRun& r) {
    if (r.args[0] == "-6") rt::ManualClock::advance(4s);
    return CommandResult{};
  });
  runFor(io, t.net.bringUp(lease, 10s), 5s);
  ASSERT_EQ(t.runner->runs.size(), 6u);
  EXPECT_EQ(t.runner->runs[4]->options.timeout, 10s);
  EXPECT_EQ(t.runner->runs[5]->options.timeout, 6s);

  t.runner->runs.clear();
  runFor(io, t.net.bringUp(lease, 0s), 5s);
  EXPECT_EQ(t.runner->runs[4]->options.timeout, 1s);
  EXPECT_EQ(t.runner->runs[5]->options.timeout, 1s);
}

TEST_F(TunnelAdapter, AddressAndRouteFailuresNameTheStepWithoutAddresses) {
  struct Case {
    std::string failing;
    std::string message;
  };
  const Case cases[] = {
      {"addr replace", "ip addr failed: RTNETLINK answers: <address> refused"},
      {"route replace 0.0.0.0/1", "ip route failed: RTNETLINK answers: <address> refused"},
      {"route replace 128.0.0.0/1", "ip route failed: RTNETLINK answers: <address> refused"},
  };
  for (const auto& c : cases) {
    t.runner->runs.clear();
    t.runner->otherwise([&](const testing::FakeRun& r) {
      return r.line().find(c.failing) != std::string::npos
                 ? failed(2, "RTNETLINK answers: 198.18.0.5 refused\n")
                 : CommandResult{};
    });
    try {
      runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
      ADD_FAILURE() << "no failure for " << c.failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(t.runner->argLines("ip").back().find(c.failing), 0u) << "nothing runs after the failed step";
  }
}

TEST_F(TunnelAdapter, RefusedGuardFailsOnlyWhereIpv6Exists) {
  auto refuseFirst = [](const testing::FakeRun& r) {
    return r.line().find("::/1") != std::string::npos && r.line().find("8000") == std::string::npos
               ? failed(2)
               : CommandResult{};
  };
  t.runner->otherwise(refuseFirst);
  machineWithIpv6(false);
  try {
    runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
    ADD_FAILURE() << "a refused guard on an IPv6 machine must fail";
  } catch (const NetworkStepFailed& e) {
    EXPECT_EQ(e.message(),
              "IPv6 could not be kept inside the tunnel (the unreachable routes for IPv6 were refused): not "
              "connected");
  }
  EXPECT_EQ(t.runner->runs.size(), 6u) << "both guard commands run";
  EXPECT_THAT(t.log.texts(LogLevel::warn),
              ElementsAre("IPv6 guard not in place: ip -6 route replace unreachable failed (exit code 2)"));

  t.log.clear();
  t.runner->otherwise([](const testing::FakeRun& r) {
    CommandResult result;
    if (r.args[0] == "-6" && r.args.back() == "8000::/1") {
      result.exitCode = -1;
      result.timedOut = true;
    }
    return result;
  });
  try {
    runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
    ADD_FAILURE();
  } catch (const NetworkStepFailed& e) {
    EXPECT_EQ(e.message(),
              "IPv6 could not be kept inside the tunnel (the unreachable routes for IPv6 timed out): not "
              "connected");
  }
  EXPECT_THAT(t.log.texts(LogLevel::warn),
              ElementsAre("IPv6 guard not in place: ip -6 route replace unreachable failed (timed out)"));

  t.log.clear();
  t.runner->otherwise(refuseFirst);
  machineWithIpv6(true);
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  EXPECT_THAT(t.log.texts(LogLevel::info),
              ElementsAre("no IPv6 on this machine: the IPv6 guard routes are not needed"));
}

TEST_F(TunnelAdapter, LeaseValuesAreCheckedBeforeTheyReachIp) {
  DhcpLease hostile{"-198.18.0.5", 24, std::nullopt, {}};
  EXPECT_THROW(runFor(io, t.net.bringUp(hostile, std::nullopt), 5s), std::runtime_error);
  EXPECT_TRUE(t.runner->runs.empty());

  DhcpLease badRouter{"198.18.0.5", 24, "-net", {}};
  runFor(io, t.net.bringUp(badRouter, std::nullopt), 5s);
  EXPECT_EQ(t.runner->argLines("ip")[2], "route replace 0.0.0.0/1 dev vpn_vpn");
}

TEST_F(TunnelAdapter, BringDownIgnoresFailuresAndRepeats) {
  t.runner->otherwise([](const testing::FakeRun&) { return failed(2, "Cannot find device"); });
  runFor(io, t.net.bringDown(), 5s);
  runFor(io, t.net.bringDown(), 5s);
  std::vector<std::string> once{"route del 0.0.0.0/1 dev vpn_vpn", "route del 128.0.0.0/1 dev vpn_vpn",
                                "-6 route del unreachable ::/1", "-6 route del unreachable 8000::/1",
                                "-4 addr flush dev vpn_vpn"};
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(t.runner->argLines("ip"), twice);
}

TEST_F(TunnelAdapter, SmallAdapterOperations) {
  EXPECT_EQ(t.net.tunnelInterface(), "vpn_vpn");
  EXPECT_FALSE(runFor(io, t.net.tunnelInterfaceExists(), 5s));
  EXPECT_EQ(runFor(io, t.net.counters(), 5s), (TrafficCounters{0, 0}));
  fs::create_directories(t.paths.sysClassNet + "/vpn_vpn/statistics");
  std::ofstream(t.paths.sysClassNet + "/vpn_vpn/statistics/rx_bytes") << " 123456789012\n";
  std::ofstream(t.paths.sysClassNet + "/vpn_vpn/statistics/tx_bytes") << "12x\n";
  EXPECT_TRUE(runFor(io, t.net.tunnelInterfaceExists(), 5s));
  EXPECT_EQ(runFor(io, t.net.counters(), 5s), (TrafficCounters{123456789012, 0}));

  runFor(io, t.net.setMtu(1380), 5s);
  runFor(io, t.net.setTunnelMac(Mac{0x02, 0x1a, 0x00, 0xff, 0x10, 0x0b}), 5s);
  runFor(io, t.net.renewAfterRecovery(), 5s);
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre("link set dev vpn_vpn mtu 1380", "link set dev vpn_vpn address 02:1a:00:ff:10:0b"));

  t.runner->otherwise(
      [](const testing::FakeRun&) { return failed(2, " Error: mtu less than device minimum.\n"); });
  try {
    runFor(io, t.net.setMtu(50), 5s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ip link mtu failed: Error: mtu less than device minimum.");
  }
  try {
    runFor(io, t.net.setTunnelMac(Mac{}), 5s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ip link set vpn_vpn address failed");
  }
}

}  // namespace
}  // namespace qb::helper
