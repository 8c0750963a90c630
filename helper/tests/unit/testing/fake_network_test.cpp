/*
 * Checks the scripted network that other tests lean on: calls can be held, made to fail once or
 * until healed, and a lease appears only after a delay. Coroutines run on the fixture's io_context
 * under a manual clock, so hours pass without real waiting. Operations are addressed by name as
 * strings, and the fake's recorded state is compared after each step.
 */
#include "helper/testing/fake_network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;

class FakeNetworkTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  rt::ManualClock::Scope clock;
  FakeNetwork net;
  PhysicalRoute route{"192.0.2.1", "eth0", "192.0.2.10"};

  // Turns the outcome of an operation into text, so one comparison covers both whether it failed
  // and why. Only exceptions derived from std::exception become text; another kind would escape
  // into the test.
  std::string failureOf(boost::asio::awaitable<void> op) {
    try {
      runFor(io, std::move(op), 5s);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(FakeNetworkTest, AHeldCallChangesNothingUntilReleased) {
  net.hang("pinHostRoutes");
  bool done = false;
  boost::asio::co_spawn(io, net.pinHostRoutes({"203.0.113.1"}, route),
                        [&](std::exception_ptr) { done = true; });
  // An hour of manual time shows that no timeout ends a held call; only the release does.
  qb::testing::advance(io, 1h);
  EXPECT_FALSE(done);
  EXPECT_EQ(net.waiting("pinHostRoutes"), 1);
  EXPECT_TRUE(net.pinned.empty());

  net.release("pinHostRoutes");
  qb::testing::settle(io);
  EXPECT_TRUE(done);
  EXPECT_EQ(net.waiting("pinHostRoutes"), 0);
  EXPECT_EQ(net.pinned, std::set<std::string>{"203.0.113.1"});
  EXPECT_FALSE(net.clean());
}

TEST_F(FakeNetworkTest, FailuresLeaveTheStateAsItWas) {
  runFor(io, net.applyDns({"10.0.0.53"}, std::nullopt), 5s);
  // The failure is used up by the first call: the DNS servers survive it, and the second call
  // restores them.
  net.failOnce("restoreDns", "resolvectl revert failed");
  EXPECT_EQ(failureOf(net.restoreDns()), "resolvectl revert failed");
  EXPECT_EQ(net.dnsServers, std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(failureOf(net.restoreDns()), "(no failure)") << "only once";
  EXPECT_TRUE(net.clean());

  net.failWith("unpinHostRoutes", "ip refused");
  EXPECT_EQ(failureOf(net.unpinHostRoutes()), "ip refused");
  EXPECT_EQ(failureOf(net.unpinHostRoutes()), "ip refused");
  net.heal("unpinHostRoutes");
  EXPECT_EQ(failureOf(net.unpinHostRoutes()), "(no failure)");
  // Unlike failOnce, failWith lasts until heal. Failed calls are counted too, so two refusals and
  // one success make 3.
  EXPECT_EQ(net.calls("unpinHostRoutes"), 3);

  EXPECT_THROW(net.hang("pinHostRoute"), std::invalid_argument) << "a misspelt operation is no silent pass";
}

TEST_F(FakeNetworkTest, TheLeaseComesOnlyFromARunningClientAfterItsDelay) {
  net.leaseDelay = 3s;
  EXPECT_EQ(runFor(io, net.waitForLease(10s, nullptr), 1min), std::nullopt) << "no client runs";

  runFor(io, net.startDhcp(), 5s);
  EXPECT_EQ(runFor(io, net.waitForLease(2s, nullptr), 1min), std::nullopt) << "the limit comes first";
  auto start = rt::LoopClock::now();
  EXPECT_EQ(runFor(io, net.waitForLease(10s, nullptr), 1min), net.offer);
  // The delay runs from the start of the client, not from each wait. The wait before used up 2 s
  // of the 3 s, so about 1 s is left; a delay begun anew would take 3 s and break this bound.
  EXPECT_LE(rt::LoopClock::now() - start, 2s);

  // The lease is already due here, so the empty result can only come from the cancel callback.
  bool cancelled = true;
  EXPECT_EQ(runFor(io, net.waitForLease(10s, [&] { return cancelled; }), 1min), std::nullopt);
  runFor(io, net.stopDhcp(), 5s);
  EXPECT_EQ(runFor(io, net.waitForLease(1s, nullptr), 1min), std::nullopt);
}

}  // namespace
}  // namespace qb::helper::testing
