/*
 * Checks that the scripted kill switch keeps its loaded rules when a call is refused, and that a
 * held call changes nothing before its release. The tests run the fake's coroutines on the
 * fixture's io_context and then read back its rules, state and counters. Those records build up
 * within a test, so the closing expectations depend on every earlier call.
 */
#include "helper/testing/fake_kill_switch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>

#include "qb_core/testing/run_for.hpp"

namespace qb::helper::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;

// The rule sets differ only in their one allowed address, so comparing whole sets tells which load
// is in force.
KillSwitchRules rulesFor(std::string ip) {
  KillSwitchRules r;
  r.tunnelInterface = "vpn_vpn";
  r.allowedIps = {std::move(ip)};
  return r;
}

class FakeKillSwitchTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeKillSwitch ks;
};

TEST_F(FakeKillSwitchTest, ARefusedLoadOrRemovalLeavesTheBlockAsItWas) {
  runFor(io, ks.apply(rulesFor("192.0.2.1")), 1s);
  EXPECT_EQ(runFor(io, ks.state(), 1s), KillSwitchState::on);

  ks.failApply();
  EXPECT_THROW(runFor(io, ks.apply(rulesFor("192.0.2.2")), 1s), std::runtime_error);
  EXPECT_EQ(ks.rules(), rulesFor("192.0.2.1"));
  ks.failRemove(std::make_exception_ptr(std::logic_error("nft gone")));
  EXPECT_THROW(runFor(io, ks.remove(), 1s), std::logic_error);
  EXPECT_TRUE(ks.blocking());

  // A null exception disarms the failure, so the same calls now go through.
  ks.failApply(nullptr);
  ks.failRemove(nullptr);
  runFor(io, ks.apply(rulesFor("192.0.2.3")), 1s);
  runFor(io, ks.remove(), 1s);
  EXPECT_FALSE(ks.blocking());
  EXPECT_EQ(runFor(io, ks.state(), 1s), KillSwitchState::off);
  EXPECT_EQ(ks.applied, (std::vector<KillSwitchRules>{rulesFor("192.0.2.1"), rulesFor("192.0.2.3")}));
  // Refused calls count as well: .1, .2 (refused) and .3 make three applies, while the applied
  // list holds only the two that took effect.
  EXPECT_EQ(ks.applies, 3);
  EXPECT_EQ(ks.removes, 2);
}

TEST_F(FakeKillSwitchTest, AHeldCallTakesEffectOnlyWhenReleasedAndOnlyTheNextOneIsHeld) {
  ks.hold(FakeKillSwitch::Op::apply);
  bool done = false;
  // Spawned instead of awaited through runFor, because this call stays suspended until the release
  // further down.
  asio::co_spawn(io, ks.apply(rulesFor("192.0.2.1")), [&](std::exception_ptr) { done = true; });
  settle(io);
  EXPECT_TRUE(ks.pending(FakeKillSwitch::Op::apply));
  EXPECT_FALSE(ks.blocking());

  // A second call is not held.
  runFor(io, ks.apply(rulesFor("192.0.2.2")), 1s);
  EXPECT_EQ(ks.rules(), rulesFor("192.0.2.2"));

  ks.release(FakeKillSwitch::Op::apply);
  settle(io);
  EXPECT_TRUE(done);
  EXPECT_FALSE(ks.pending(FakeKillSwitch::Op::apply));
  EXPECT_EQ(ks.rules(), rulesFor("192.0.2.1"));  // the held load landed last
}

}  // namespace
}  // namespace qb::helper::testing
