/*
 * Runs the DHCP part of a LinuxNetwork against scripted commands and a manual clock, so elapsed
 * times can be compared exactly. startDhcp leaves a fake child in t.runner->starts; a test then
 * plays the client by feeding text to that child's onLine, and plays the hook by writing the lease
 * file that waitForLease looks for. Order matters: a start deletes an existing lease file, so a
 * lease meant for the new client has to be written after it.
 */
#include "helper/platform/linux/net/dhcp_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using testing::FakeProcess;
using testing::NetworkUnderTest;
namespace fs = std::filesystem;

class DhcpClient : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // Declared before t, so the manual clock is in place before the network is built and stays until
  // the network is gone.
  rt::ManualClock::Scope clock;
  NetworkUnderTest t;

  std::string leaseFile() const { return t.paths.privateDir + "/dhcp.env"; }
  void writeLease(const std::string& text) {
    fs::create_directories(t.paths.privateDir);
    std::ofstream(leaseFile()) << text;
  }
  // Needs a startDhcp first, since back() on an empty list is undefined. After several starts it
  // gives the newest client's callback.
  std::function<void(const std::string&)> output() { return t.runner->starts.back().onLine; }
};

TEST_F(DhcpClient, StartsUdhcpcWithTheHookAndAFreshLeaseFile) {
  writeLease("LEASE_IP=198.18.0.9\n");
  runFor(io, t.net.startDhcp(), 5s);
  EXPECT_FALSE(fs::exists(leaseFile())) << "an old lease never counts for the new client";
  EXPECT_THAT(t.runner->lines(), ElementsAre("ip link set vpn_vpn up"));
  // writeLease has already made the directory with the default mode, so the start must tighten an
  // existing directory and not just create a private one.
  EXPECT_EQ(fs::status(t.paths.privateDir).permissions(), fs::perms(0700));
  ASSERT_EQ(t.runner->starts.size(), 1u);
  const auto& started = t.runner->starts[0];
  EXPECT_EQ(started.program, "/sbin/udhcpc");
  // The -s script is the helper's own program, the path NetworkUnderTest passes in. The
  // environment checked below carries the lease file's path to that run.
  EXPECT_THAT(started.args, ElementsAre("-f", "-i", "vpn_vpn", "-s", "/usr/sbin/quillbarrow-helper", "-p",
                                        t.paths.privateDir + "/udhcpc.pid", "-t", "20", "-T", "1", "-A", "5"))
      << "a discover a second while none is answered, for the whole 20 s lease wait";
  ASSERT_TRUE(started.options.environment);
  EXPECT_EQ(*started.options.environment,
            (std::map<std::string, std::string>{{"QB_DHCP_HOOK", "1"}, {"QB_DHCP_LEASE_FILE", leaseFile()}}));
  EXPECT_TRUE(t.view().dhcp().running());
}

// At most one client runs.
TEST_F(DhcpClient, SecondStartStopsTheFirstClient) {
  runFor(io, t.net.startDhcp(), 5s);
  auto first = t.runner->starts.at(0).process;
  runFor(io, t.net.startDhcp(), 5s);
  // The fake child exits on SIGTERM here, so no SIGKILL follows.
  EXPECT_THAT(first->signals, ElementsAre(SIGTERM));
}

TEST_F(DhcpClient, MissingUdhcpcIsASetupProblem) {
  // The look-up given to the network reads this member on each call, so emptying it after
  // construction still takes effect.
  t.udhcpc.reset();
  try {
    runFor(io, t.net.startDhcp(), 5s);
    ADD_FAILURE();
  } catch (const NetworkSetupException& e) {
    EXPECT_EQ(e.message(), "udhcpc is not installed (package udhcpc)");
  }
  EXPECT_TRUE(t.runner->starts.empty());
}

TEST_F(DhcpClient, OutputIsScrubbedAndOnlyTheLastEightLinesKept) {
  runFor(io, t.net.startDhcp(), 5s);
  for (int i = 1; i <= 10; ++i) output()("line " + std::to_string(i) + " from 198.18.0." + std::to_string(i));
  EXPECT_EQ(t.view().dhcp().output().size(), 8u);
  EXPECT_EQ(t.view().dhcp().output().front(), "line 3 from <address>");
  EXPECT_EQ(t.log.texts(LogLevel::info).front(), "udhcpc: line 1 from <address>");
}

TEST_F(DhcpClient, WaitReturnsTheLeaseAsSoonAsTheHookWroteIt) {
  const std::string text =
      "LEASE_REASON=bound\nLEASE_IP=198.18.0.5\nLEASE_MASK=255.255.255.0\nLEASE_ROUTER=198.18.0.1\n"
      "LEASE_DNS=198.18.0.53\n";
  runFor(io, t.net.startDhcp(), 5s);
  auto start = rt::LoopClock::now();
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> {
    // 1100 ms lies between the checks at 1000 and 1250 ms, so the elapsed time tells a wake by the
    // watch from a wake by the next check.
    co_await rt::sleepFor(1100ms);
    // As the hook does it: a temporary renamed over the lease file.
    std::ofstream(leaseFile() + ".tmp") << text;
    fs::rename(leaseFile() + ".tmp", leaseFile());
  });
  auto lease = runFor(io, t.net.waitForLease(20s, [] { return false; }), 30s);
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (DhcpLease{"198.18.0.5", 24, "198.18.0.1", {"198.18.0.53"}}));
  EXPECT_EQ(rt::LoopClock::now() - start, 1100ms) << "the write wakes the wait, not the next 250 ms check";

  // Without a private directory to watch, the file is checked every 250 ms.
  runFor(io, t.net.stopDhcp(), 5s);
  // This also removes the first half's lease, which stopDhcp leaves in place and the next wait
  // would otherwise return at once.
  fs::remove_all(t.paths.privateDir);
  start = rt::LoopClock::now();
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await rt::sleepFor(1100ms);
    writeLease(text);
  });
  lease = runFor(io, t.net.waitForLease(20s, [] { return false; }), 30s);
  ASSERT_TRUE(lease);
  EXPECT_EQ(rt::LoopClock::now() - start, 1250ms);
}

TEST_F(DhcpClient, TimeOutLogsTheLastOutputAndHookSilenceOnce) {
  runFor(io, t.net.startDhcp(), 5s);
  output()("udhcpc: started, v1.35.0");
  output()("udhcpc: lease of 198.18.0.5 obtained from 198.18.0.1, lease time 3600");
  auto lease = runFor(io, t.net.waitForLease(5s, [] { return false; }), 30s);
  EXPECT_EQ(lease, std::nullopt);
  EXPECT_THAT(t.log.texts(LogLevel::error),
              ElementsAre("udhcpc obtained a lease but the hook (/usr/sbin/quillbarrow-helper) "
                          "did not record it in " +
                          t.paths.privateDir + "/dhcp.env"));
  EXPECT_THAT(t.log.texts(LogLevel::warn),
              ElementsAre("no DHCP lease; last udhcpc output: udhcpc: started, v1.35.0 | udhcpc: lease of "
                          "<address> obtained from <address>, lease time 3600"));

  t.log.clear();
  // A new start forgets the previous client's output, so this time-out has no line to quote.
  runFor(io, t.net.startDhcp(), 5s);
  runFor(io, t.net.waitForLease(1s, [] { return false; }), 30s);
  EXPECT_THAT(t.log.texts(LogLevel::warn), ElementsAre("no DHCP lease; last udhcpc output: (none)"));
}

TEST_F(DhcpClient, CancelAnswersNoneAtOnce) {
  int asked = 0;
  auto start = rt::LoopClock::now();
  // The question is put at 0, 250 and 500 ms; the third answer is yes, which gives the 500 ms
  // below. A cancelled wait is no time-out, so it logs no warning.
  auto lease = runFor(io, t.net.waitForLease(20s, [&] { return ++asked == 3; }), 30s);
  EXPECT_EQ(lease, std::nullopt);
  EXPECT_EQ(rt::LoopClock::now() - start, 500ms);
  EXPECT_TRUE(t.log.texts(LogLevel::warn).empty());
}

TEST_F(DhcpClient, ALeaseWithAHostileAddressIsNeverAnswered) {
  // An address of "-f" would read as an option on a command line. The file stays in place for the
  // whole wait, so it is met again at later checks.
  writeLease("LEASE_IP=-f\nLEASE_ROUTER=198.18.0.1\n");
  auto lease = runFor(io, t.net.waitForLease(2s, [] { return false; }), 30s);
  EXPECT_EQ(lease, std::nullopt);
  EXPECT_EQ(t.log.texts(LogLevel::warn).size(), 2u)
      << "one warning for the lease, not one per poll, then the time-out";
}

TEST(DhcpStop, TermThenKillOnTheManualClock) {
  boost::asio::io_context io;
  rt::ManualClock::Scope clock;

  auto stubborn = std::make_shared<FakeProcess>();
  // Ignoring SIGTERM makes the stop wait out the full 3 s before SIGKILL; the polite child below
  // ends it at 0 s.
  stubborn->exitOnTerm = false;
  auto start = rt::LoopClock::now();
  runFor(io, stopProcess(stubborn, 3s), 10s);
  EXPECT_THAT(stubborn->signals, ElementsAre(SIGTERM, SIGKILL));
  EXPECT_EQ(rt::LoopClock::now() - start, 3s);

  auto polite = std::make_shared<FakeProcess>();
  start = rt::LoopClock::now();
  runFor(io, stopProcess(polite, 3s), 10s);
  EXPECT_THAT(polite->signals, ElementsAre(SIGTERM));
  EXPECT_EQ(rt::LoopClock::now() - start, 0s);

  // No process is a valid argument: returning without a crash is the whole check.
  runFor(io, stopProcess(nullptr, 3s), 10s);
}

TEST_F(DhcpClient, StopDhcpUsesTheGraceAndCanBeRepeated) {
  t.runner->childrenExitOnTerm = false;
  runFor(io, t.net.startDhcp(), 5s);
  auto stubborn = t.runner->starts.at(0).process;
  // Written after the start, which would have deleted it.
  writeLease("LEASE_IP=198.18.0.5\n");
  auto start = rt::LoopClock::now();
  runFor(io, t.net.stopDhcp(), 10s);
  EXPECT_THAT(stubborn->signals, ElementsAre(SIGTERM, SIGKILL));
  EXPECT_EQ(rt::LoopClock::now() - start, 3s);
  EXPECT_FALSE(t.view().dhcp().running());
  EXPECT_TRUE(fs::exists(leaseFile())) << "the next start deletes the lease file";
  // With the client already gone, a repeated stop sends nothing, so the count stays at the two
  // signals from before.
  runFor(io, t.net.stopDhcp(), 10s);
  EXPECT_EQ(stubborn->signals.size(), 2u);
}

}  // namespace
}  // namespace qb::helper
