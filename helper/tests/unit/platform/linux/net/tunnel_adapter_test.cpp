/*
 * Checks how the tunnel adapter gets its address, routes, MTU and MAC, and how address and routes
 * are taken away again, without touching the machine. The fixture's fake runner reads each ip
 * batch file while the run is on, sorts out the route hold's runs, records the adapter's commands
 * and lets a test choose the result. Bringing up stops at a failed line, then either throws or
 * sends the remaining lines in another run; bringing down forces its way through. A separate table
 * of cases covers how a batch run's exit code and error text become one outcome per line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/platform/linux/net/ip_batch.hpp"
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
  // The commands of every `ip -batch` run, read while it runs.
  std::vector<std::vector<std::string>> batches;
  // The answer to a batch of these commands (default: all succeed).
  std::function<CommandResult(const std::vector<std::string>&, const std::string& file)> answer;

  void SetUp() override {
    t.runner->otherwise([this](const testing::FakeRun& r) {
      // The batch file is read here because bringUp deletes it once the run is over. A command
      // without -batch succeeds and is left out of batches, though adapterRuns still counts it.
      const auto at = std::find(r.args.begin(), r.args.end(), "-batch");
      if (at == r.args.end() || at + 1 == r.args.end()) return CommandResult{};
      const std::string file = *(at + 1);
      std::vector<std::string> commands;
      std::istringstream text(testing::readText(file));
      for (std::string line; std::getline(text, line);) commands.push_back(line);
      // The route hold's own runs (its tables, its rules) are not the adapter's.
      if (isHoldBatch(commands)) {
        ++holdRuns;
        return CommandResult{};
      }
      adapterTimeouts.push_back(r.options.timeout);
      batches.push_back(commands);
      return answer ? answer(commands, file) : CommandResult{};
    });
  }

  // A batch run that stops at the first of `commands` containing `failing`.
  static CommandResult failingAt(const std::vector<std::string>& commands, const std::string& file,
                                 const std::string& failing, const std::string& error) {
    // Imitates ip without -force: the error text, then the file and the line counted from 1. A
    // match at index 1 gives ":2" after the file name, and the commands behind it count as not
    // run.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find(failing) == std::string::npos) continue;
      return failed(1, error + "\nCommand failed " + file + ":" + std::to_string(i + 1) + "\n");
    }
    return CommandResult{};
  }

  // Tells the hold's batches by their table numbers or rule priorities. The match is on part of
  // the text, so an adapter command holding one of these strings would drop out of batches and
  // adapterRuns.
  static bool isHoldBatch(const std::vector<std::string>& commands) {
    return std::any_of(commands.begin(), commands.end(), [](const std::string& c) {
      return c.find("table 28102") != std::string::npos || c.find("table 28103") != std::string::npos ||
             c.find(" pref 511") != std::string::npos;
    });
  }
  std::size_t holdRuns = 0;
  std::vector<std::chrono::nanoseconds> adapterTimeouts;
  std::size_t adapterRuns() const { return t.runner->runs.size() - holdRuns; }

  // Writes the kernel's switch for IPv6, where 1 means off. A second call overwrites the first
  // value, which lets one test try both machines.
  void machineWithIpv6(bool disabled) {
    fs::create_directories(t.paths.procSysNet + "/ipv4");
    fs::create_directories(t.paths.procSysNet + "/ipv6/conf/all");
    std::ofstream(t.paths.procSysNet + "/ipv6/conf/all/disable_ipv6") << (disabled ? "1\n" : "0\n");
  }
};

TEST_F(TunnelAdapter, BringUpIsOneIpRunOfAddressSplitRoutesAndGuardInOrder) {
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  ASSERT_EQ(adapterRuns(), 1u);
  EXPECT_EQ(t.runner->runs[0]->options.timeout, 30s);
  ASSERT_EQ(batches.size(), 1u);
  // Two /1 routes cover the whole of IPv4 and win over a default route by their longer prefix, so
  // that route can stay as it is. The unreachable ::/1 and 8000::/1 do the same for IPv6, so
  // traffic that would follow an IPv6 default route is refused.
  EXPECT_THAT(
      batches[0],
      ElementsAre("address flush dev vpn_vpn to 0.0.0.0/0", "address replace 198.18.0.5/20 dev vpn_vpn",
                  "route replace 0.0.0.0/1 via 198.18.0.1 dev vpn_vpn",
                  "route replace 128.0.0.0/1 via 198.18.0.1 dev vpn_vpn", "route replace unreachable ::/1",
                  "route replace unreachable 8000::/1"));
  EXPECT_EQ(t.runner->runs[0]->args[0], "-batch") << "without -force the run stops at a failure";
  EXPECT_TRUE(fs::is_empty(t.paths.privateDir)) << "the command file goes after the run";

  batches.clear();
  lease.router.reset();
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  EXPECT_EQ(batches.at(0)[2], "route replace 0.0.0.0/1 dev vpn_vpn");
  EXPECT_EQ(batches.at(0)[3], "route replace 128.0.0.0/1 dev vpn_vpn");
}

TEST_F(TunnelAdapter, TheRunGetsTheLimitButAtLeastOneSecond) {
  runFor(io, t.net.bringUp(lease, 10s), 5s);
  EXPECT_EQ(adapterTimeouts.back(), 10s);
  // No time left still gives the run one second; 10s passes unchanged, and no limit at all gave
  // 30s in the test above.
  runFor(io, t.net.bringUp(lease, 0s), 5s);
  EXPECT_EQ(adapterTimeouts.back(), 1s);

  answer = [](const std::vector<std::string>&, const std::string&) {
    CommandResult r;
    r.exitCode = -1;
    r.timedOut = true;
    return r;
  };
  try {
    runFor(io, t.net.bringUp(lease, 10s), 5s);
    ADD_FAILURE() << "a run that timed out cannot count as done";
  } catch (const NetworkStepFailed& e) {
    EXPECT_EQ(e.message(), "the tunnel's address and routes timed out (ip -batch): not connected");
  }
}

TEST_F(TunnelAdapter, AddressAndRouteFailuresNameTheStepWithoutAddresses) {
  struct Case {
    std::string failing;
    std::string message;
  };
  const Case cases[] = {
      {"address replace", "ip addr failed: RTNETLINK answers: <address> refused"},
      {"route replace 0.0.0.0/1", "ip route failed: RTNETLINK answers: <address> refused"},
      {"route replace 128.0.0.0/1", "ip route failed: RTNETLINK answers: <address> refused"},
  };
  for (const auto& c : cases) {
    batches.clear();
    answer = [&](const std::vector<std::string>& commands, const std::string& file) {
      return failingAt(commands, file, c.failing, "RTNETLINK answers: 198.18.0.5 refused");
    };
    try {
      runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
      ADD_FAILURE() << "no failure for " << c.failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(batches.size(), 1u) << "nothing runs after the failed step";
  }

  // `ip` itself missing or killed: nothing says what took effect.
  answer = [](const std::vector<std::string>&, const std::string&) { return failed(127, "no ip"); };
  EXPECT_THROW(runFor(io, t.net.bringUp(lease, std::nullopt), 5s), std::runtime_error);
}

TEST_F(TunnelAdapter, AFailedFlushDoesNotStopTheRest) {
  answer = [](const std::vector<std::string>& commands, const std::string& file) {
    return failingAt(commands, file, "address flush", "Nothing to flush.");
  };
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 5u);
  EXPECT_EQ(batches[1].front(), "address replace 198.18.0.5/20 dev vpn_vpn");
}

TEST_F(TunnelAdapter, RefusedGuardFailsOnlyWhereIpv6Exists) {
  // The text "unreachable ::/1" is not part of "unreachable 8000::/1", so this handler refuses the
  // first guard route and lets the second through.
  auto refuseFirst = [](const std::vector<std::string>& commands, const std::string& file) {
    return failingAt(commands, file, "unreachable ::/1", "RTNETLINK answers: Permission denied");
  };
  answer = refuseFirst;
  machineWithIpv6(false);
  try {
    runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
    ADD_FAILURE() << "a refused guard on an IPv6 machine must fail";
  } catch (const NetworkStepFailed& e) {
    EXPECT_EQ(e.message(),
              "IPv6 could not be kept inside the tunnel (the unreachable routes for IPv6 were refused): not "
              "connected");
  }
  // The first run stops at the fifth of six commands; the second carries just the sixth. The
  // failure is reported after both have been tried, and half a guard counts as none.
  ASSERT_EQ(batches.size(), 2u) << "both guard commands run";
  EXPECT_THAT(batches[1], ElementsAre("route replace unreachable 8000::/1"));
  EXPECT_THAT(t.log.texts(LogLevel::warn),
              ElementsAre("IPv6 guard not in place: ip -6 route replace unreachable failed (exit code 1)"));

  // Only the second refused.
  t.log.clear();
  answer = [](const std::vector<std::string>& commands, const std::string& file) {
    return failingAt(commands, file, "8000::/1", "RTNETLINK answers: Permission denied");
  };
  EXPECT_THROW(runFor(io, t.net.bringUp(lease, std::nullopt), 5s), NetworkStepFailed);

  t.log.clear();
  answer = refuseFirst;
  machineWithIpv6(true);
  runFor(io, t.net.bringUp(lease, std::nullopt), 5s);
  EXPECT_THAT(t.log.texts(LogLevel::info),
              ElementsAre("no IPv6 on this machine: the IPv6 guard routes are not needed"));
}

TEST_F(TunnelAdapter, LeaseValuesAreCheckedBeforeTheyReachIp) {
  // A leading dash could make ip read the address as an option. The lease is refused before a
  // single command runs, the hold's included.
  DhcpLease hostile{"-198.18.0.5", 24, std::nullopt, {}};
  EXPECT_THROW(runFor(io, t.net.bringUp(hostile, std::nullopt), 5s), std::runtime_error);
  EXPECT_TRUE(t.runner->runs.empty());

  // A bad router is not fatal, unlike a bad address: it is dropped and the routes name the device
  // alone. Its batch is at index 0 because the refused lease recorded nothing.
  DhcpLease badRouter{"198.18.0.5", 24, "-net", {}};
  runFor(io, t.net.bringUp(badRouter, std::nullopt), 5s);
  EXPECT_EQ(batches.at(0)[2], "route replace 0.0.0.0/1 dev vpn_vpn");
}

TEST_F(TunnelAdapter, BringDownIsOneForcedRunThatIgnoresFailuresAndRepeats) {
  answer = [](const std::vector<std::string>&, const std::string& file) {
    return failed(1, "Cannot find device\nCommand failed " + file + ":1\n");
  };
  runFor(io, t.net.bringDown(), 5s);
  runFor(io, t.net.bringDown(), 5s);
  ASSERT_EQ(adapterRuns(), 2u);
  EXPECT_EQ(t.runner->runs[0]->args[0], "-force");
  std::vector<std::string> once{"route del 0.0.0.0/1 dev vpn_vpn", "route del 128.0.0.0/1 dev vpn_vpn",
                                "route del unreachable ::/1", "route del unreachable 8000::/1",
                                "address flush dev vpn_vpn to 0.0.0.0/0"};
  EXPECT_THAT(batches, ElementsAre(once, once));
}

TEST(IpBatchOutcome, EachLineIsReadFromTheRunsErrorOutput) {
  using O = IpBatchLine::Outcome;
  auto run = [](int exitCode, std::string err) {
    CommandResult r = failed(exitCode, std::move(err));
    return r;
  };
  CommandResult timedOut;
  timedOut.exitCode = -1;
  timedOut.timedOut = true;
  struct Case {
    std::string name;
    CommandResult result;
    // Decides what a line without a marker means in a complete run: a forced run carries on, so
    // the line succeeded; otherwise the lines after the failed one never ran.
    bool force;
    bool complete;
    std::vector<O> outcomes;
    // The error text expected for the second line alone. It is what stands between the previous
    // marker and its own, so in the forced case "Error: one" is not part of it.
    std::string secondError;
  };
  const std::string f = "/run/x.batch";
  const Case cases[] = {
      {"all ran", run(0, ""), false, true, {O::ok, O::ok, O::ok}, ""},
      {"stopped at the second",
       run(1, "Error: bad\nCommand failed " + f + ":2\n"),
       false,
       true,
       {O::ok, O::failed, O::notRun},
       "Error: bad"},
      {"forced past two failures",
       run(1, "Error: one\nCommand failed " + f + ":1\nRTNETLINK answers: two\nmore\nCommand failed " + f +
                  ":2\n"),
       true,
       true,
       {O::failed, O::failed, O::ok},
       "RTNETLINK answers: two\nmore"},
      {"another file's marker is no line of ours",
       run(1, "Command failed /other:1\n"),
       false,
       false,
       {O::notRun, O::notRun, O::notRun},
       ""},
      {"a line number past the batch",
       run(1, "Command failed " + f + ":9\n"),
       false,
       false,
       {O::notRun, O::notRun, O::notRun},
       ""},
      {"timed out", timedOut, true, false, {O::notRun, O::notRun, O::notRun}, ""},
      {"did not start", run(127, ""), true, false, {O::notRun, O::notRun, O::notRun}, ""},
  };
  for (const auto& c : cases) {
    const auto got = readIpBatch(c.result, f, 3, c.force);
    EXPECT_EQ(got.complete, c.complete) << c.name;
    ASSERT_EQ(got.lines.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(got.lines[i].outcome, c.outcomes[i]) << c.name << " line " << i;
    EXPECT_EQ(got.lines[1].error, c.secondError) << c.name;
  }
}

TEST_F(TunnelAdapter, SmallAdapterOperations) {
  EXPECT_EQ(t.net.tunnelInterface(), "vpn_vpn");
  EXPECT_FALSE(runFor(io, t.net.tunnelInterfaceExists(), 5s));
  EXPECT_EQ(runFor(io, t.net.counters(), 5s), (TrafficCounters{0, 0}));
  fs::create_directories(t.paths.sysClassNet + "/vpn_vpn/statistics");
  // Space around the number is ignored, but "12x" gives 0 and not 12: a counter must be a number
  // to its end.
  std::ofstream(t.paths.sysClassNet + "/vpn_vpn/statistics/rx_bytes") << " 123456789012\n";
  std::ofstream(t.paths.sysClassNet + "/vpn_vpn/statistics/tx_bytes") << "12x\n";
  EXPECT_TRUE(runFor(io, t.net.tunnelInterfaceExists(), 5s));
  EXPECT_EQ(runFor(io, t.net.counters(), 5s), (TrafficCounters{123456789012, 0}));

  runFor(io, t.net.setMtu(1380), 5s);
  runFor(io, t.net.setTunnelMac(Mac{0x02, 0x1a, 0x00, 0xff, 0x10, 0x0b}), 5s);
  runFor(io, t.net.renewAfterRecovery(), 5s);
  // renewAfterRecovery adds no command of its own. The MAC is written in lower case with two
  // digits a byte, so 0x0b becomes 0b.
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
    // The runner gives the same error output here, but the MAC message leaves it out, while the
    // MTU message adds it with the outer space and newline cut off.
    runFor(io, t.net.setTunnelMac(Mac{}), 5s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ip link set vpn_vpn address failed");
  }
}

}  // namespace
}  // namespace qb::helper
