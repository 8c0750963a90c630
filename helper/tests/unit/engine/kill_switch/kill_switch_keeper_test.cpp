#include "helper/engine/kill_switch/kill_switch_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "helper/testing/fake_kill_switch.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/testing/memory_kill_switch_store.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
using qb::testing::settle;

KillSwitchRules rules(std::set<std::string> ips) {
  return KillSwitchRules{"vpn_vpn", std::move(ips), std::nullopt};
}
// No default argument: g++ 12 rejects its braced list inside a co_await.
KillSwitchRules rules() { return rules(std::set<std::string>{"198.51.100.7"}); }

class KillSwitchKeeperTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runFor(io, std::move(op), 10s);
  }

  rt::ManualClock::Scope clock;
  asio::io_context io;
  std::shared_ptr<FakeKillSwitch> firewall = std::make_shared<FakeKillSwitch>();
  std::shared_ptr<MemoryKillSwitchStore> store = std::make_shared<MemoryKillSwitchStore>();
  LogCapture log;
  KillSwitchKeeper keeper{firewall, store, log.log()};
};

TEST_F(KillSwitchKeeperTest, EngageStoresTheIntentBeforeTheBlockAndRemovalUndoesBoth) {
  firewall->hold(FakeKillSwitch::Op::apply);
  bool saved = false;
  bool done = false;
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    KillSwitchKeeper::Hosts hosts;
    hosts["buc-1.example.net"] = {"198.51.100.7"};
    saved = co_await keeper.engage(rules(), std::move(hosts));
    done = true;
  });
  settle(io);
  // The intent is on disk while the block is still being applied.
  EXPECT_TRUE(keeper.active());
  EXPECT_TRUE(store->stored.has_value());
  EXPECT_TRUE(firewall->pending(FakeKillSwitch::Op::apply));
  firewall->release(FakeKillSwitch::Op::apply);
  settle(io);
  ASSERT_TRUE(done);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(keeper.blockOn());
  EXPECT_TRUE(keeper.intentStored());
  EXPECT_EQ(keeper.storedHosts().at("buc-1.example.net").front(), "198.51.100.7");

  run(keeper.removeLeftoverKillSwitch());
  EXPECT_TRUE(log.has(LogLevel::info, "removing kill switch rules left by an earlier session"));
  EXPECT_FALSE(firewall->blocking());
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_FALSE(keeper.active() || keeper.blockOn() || keeper.intentStored() || keeper.held());

  // Nothing left: nothing is touched.
  const int removes = firewall->removes;
  run(keeper.removeLeftoverKillSwitch());
  EXPECT_EQ(firewall->removes, removes);
}

TEST_F(KillSwitchKeeperTest, AFailedSaveStillBlocksAndAFailedApplyRaises) {
  store->saveError = "disk full";
  EXPECT_FALSE(run(keeper.engage(rules(), {})));
  EXPECT_TRUE(log.has(LogLevel::error, "kill switch intent could not be stored: disk full"));
  EXPECT_TRUE(firewall->blocking());
  EXPECT_FALSE(keeper.intentStored());

  store->saveError.reset();
  firewall->failApply();
  EXPECT_THROW(run(keeper.engage(rules({"203.0.113.9"}), {})), std::runtime_error);
  // The earlier block still stands, and the state says so.
  EXPECT_EQ(keeper.lastBlockState(), KillSwitchState::on);
  EXPECT_TRUE(keeper.blockOn());
}

TEST_F(KillSwitchKeeperTest, AHalfAppliedBlockIsRolledBackExceptOnReinstate) {
  firewall->failApply();
  firewall->reportedState = KillSwitchState::partial;
  EXPECT_THROW(run(keeper.applyBlock(rules())), std::runtime_error);
  EXPECT_TRUE(log.has(LogLevel::warn, "the kill switch was left half applied: rolling it back"));
  EXPECT_EQ(firewall->removes, 1);
  EXPECT_FALSE(keeper.blockOn());

  EXPECT_FALSE(run(keeper.reinstate(KillSwitchIntent{rules(), {}})));
  EXPECT_TRUE(log.has(LogLevel::warn, "the kill switch is half on after a failed re-apply"));
  EXPECT_EQ(firewall->removes, 1);
  EXPECT_TRUE(keeper.active());
  EXPECT_TRUE(keeper.intentStored());
  EXPECT_FALSE(keeper.held());
}

TEST_F(KillSwitchKeeperTest, AFailedClearStaysPendingUntilARetryWorks) {
  store->stored = KillSwitchIntent{rules(), {}};
  firewall->setBlock(rules());
  EXPECT_TRUE(run(keeper.reinstate(*store->stored)));
  EXPECT_TRUE(keeper.held());

  store->clearError = "read-only file system";
  EXPECT_THROW(run(keeper.removeKillSwitch()), std::runtime_error);
  // The block went; the intent did not, and says so.
  EXPECT_FALSE(firewall->blocking());
  EXPECT_FALSE(keeper.active() || keeper.held());
  EXPECT_TRUE(keeper.clearPending());
  EXPECT_TRUE(keeper.intentStored());

  run(keeper.retryPendingClear());
  EXPECT_TRUE(log.has(LogLevel::warn, "kill switch intent still not cleared: read-only file system"));
  EXPECT_TRUE(keeper.clearPending());
  store->clearError.reset();
  run(keeper.retryPendingClear());
  EXPECT_FALSE(keeper.clearPending() || keeper.intentStored());
  EXPECT_FALSE(store->stored.has_value());
  const int clears = store->clears;
  run(keeper.retryPendingClear());
  EXPECT_EQ(store->clears, clears);
}

TEST_F(KillSwitchKeeperTest, AFailedRemovalLeavesTheFlagsAndIsLoggedForALeftover) {
  run(keeper.engage(rules(), {}));
  firewall->failRemove();
  run(keeper.removeLeftoverKillSwitch());
  EXPECT_TRUE(log.has(LogLevel::warn, "kill switch removal failed: the firewall refused the rule set"));
  EXPECT_TRUE(keeper.active());
  EXPECT_TRUE(keeper.blockOn());
  EXPECT_TRUE(firewall->blocking());
}

TEST_F(KillSwitchKeeperTest, AFailedRemovalKeepsTheIntentSoARestartStillBlocksAndALaterRemovalFinishes) {
  KillSwitchKeeper::Hosts hosts;
  hosts["buc-1.example.net"] = {"198.51.100.7"};
  run(keeper.engage(rules(), hosts));
  firewall->failRemove();
  EXPECT_THROW(run(keeper.removeKillSwitch()), std::runtime_error);
  // Nothing says the block is gone: the intent, its hosts and every flag stay.
  EXPECT_TRUE(store->stored.has_value());
  EXPECT_TRUE(keeper.intentStored());
  EXPECT_EQ(keeper.storedHosts(), hosts);
  EXPECT_TRUE(keeper.active() && keeper.blockOn());
  EXPECT_FALSE(keeper.clearPending());
  EXPECT_TRUE(keeper.removalPending());
  EXPECT_EQ(keeper.removalError(), std::optional<std::string>("the firewall refused the rule set"));

  firewall->failRemove(nullptr);
  run(keeper.removeLeftoverKillSwitch());
  EXPECT_FALSE(keeper.removalPending());
  EXPECT_FALSE(firewall->blocking());
  EXPECT_FALSE(store->stored.has_value());
  EXPECT_FALSE(keeper.active() || keeper.blockOn() || keeper.intentStored());
}

TEST_F(KillSwitchKeeperTest, ALeftoverTableWhoseRemovalFailedAtStartIsTriedAgainByTheNextLeftoverRemoval) {
  // Recovery without an intent removes whatever table is left; nothing is
  // engaged or stored, yet the failure must not be forgotten.
  firewall->setBlock(rules());
  firewall->failRemove();
  EXPECT_THROW(run(keeper.removeKillSwitch()), std::runtime_error);
  EXPECT_TRUE(keeper.removalPending());
  EXPECT_FALSE(keeper.active() || keeper.intentStored());
  firewall->failRemove(nullptr);
  run(keeper.removeLeftoverKillSwitch());
  EXPECT_FALSE(firewall->blocking());
  EXPECT_FALSE(keeper.removalPending());
}

TEST_F(KillSwitchKeeperTest, AFailedOperationDoesNotStopTheOneQueuedAfterIt) {
  firewall->failApply();
  firewall->reportedState = KillSwitchState::off;
  firewall->hold(FakeKillSwitch::Op::apply);
  std::vector<std::string> order;
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await keeper.engage(rules(), {});
      order.push_back("engage ok");
    } catch (const std::exception&) {
      order.push_back("engage failed");
    }
  });
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    co_await keeper.serial([](std::vector<std::string>& order, KillSwitchKeeper& k) -> asio::awaitable<void> {
      // The first one's failure was fully handled before this began.
      order.push_back(k.lastBlockState() == KillSwitchState::off ? "second began after"
                                                                 : "second began early");
      co_return;
    }(order, keeper));
    order.push_back("second ended");
  });
  settle(io);
  // The first has not settled: the second has not begun.
  EXPECT_TRUE(order.empty());
  firewall->release(FakeKillSwitch::Op::apply);
  settle(io);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"engage failed", "second began after", "second ended"}));
  EXPECT_FALSE(keeper.blockOn());
}

TEST_F(KillSwitchKeeperTest, OperationsOnTheChainWaitForEachOther) {
  firewall->hold(FakeKillSwitch::Op::apply);
  std::vector<std::string> order;
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await keeper.engage(rules(), {});
    } catch (...) {
    }
    order.push_back("engage");
  });
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    co_await keeper.removeKillSwitch();
    order.push_back("remove");
  });
  settle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(firewall->removes, 0);
  firewall->release(FakeKillSwitch::Op::apply);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"engage", "remove"}));
  EXPECT_FALSE(firewall->blocking());
}

// The UDP ports the VPN client's sockets use on the servers go into the door
// of the block in place and into the stored intent, bounded; a reconnect's
// new load for the same servers keeps them, and nothing is learnt without a
// UDP door or a block.
TEST_F(KillSwitchKeeperTest, TheSessionsUdpPortsAreLearntIntoTheDoorAndTheIntent) {
  KillSwitchRules withDoor = rules();
  withDoor.door = ServerDoor{{{"198.51.100.7", {443}}}, true, false, false, {1194}};

  // No block yet: nothing is read.
  firewall->peerPorts = {5004};
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->doorOpens, 0);

  run(keeper.engage(withDoor, {}));
  // 53 is the DNS carrier's, 40001 in the acceleration range: neither is added.
  firewall->peerPorts = {5004, 1194, 53, 40001};
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->peerAddresses, withDoor.allowedIps);
  EXPECT_EQ(firewall->rules()->door->udpPorts, (std::set<int>{1194, 5004}));
  ASSERT_TRUE(store->stored.has_value());
  EXPECT_EQ(store->stored->rules.door->udpPorts, (std::set<int>{1194, 5004}));
  EXPECT_TRUE(log.has(LogLevel::info,
                      "kill switch: UDP to the server's port 5004 let through (the session uses it)"));
  // Known ports: no new call.
  const int opens = firewall->doorOpens;
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->doorOpens, opens);

  // A reconnect loads the run's own door again: the learnt port stays.
  run(keeper.engage(withDoor, {}));
  EXPECT_EQ(firewall->rules()->door->udpPorts, (std::set<int>{1194, 5004}));

  // Bounded: past the set's size the rest stays closed, told once.
  for (int port = 30000; port < 30040; ++port) firewall->peerPorts.insert(port);
  run(keeper.learnDoorUdpPorts());
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->rules()->door->udpPorts.size(), kDoorUdpPortsMax);
  EXPECT_EQ(store->stored->rules.door->udpPorts.size(), kDoorUdpPortsMax);
  const auto warns = log.texts(LogLevel::warn);
  EXPECT_EQ(std::count(warns.begin(), warns.end(),
                       "kill switch: the door holds 16 UDP ports; 26 more of the session stay closed"),
            1);

  // A refused add is logged and leaves the intent as it was.
  run(keeper.removeKillSwitch());
  run(keeper.engage(withDoor, {}));
  firewall->peerPorts = {5004};
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->rules()->door->udpPorts, (std::set<int>{1194, 5004}));
  firewall->setBlock(rules());
  firewall->peerPorts = {6000};
  run(keeper.learnDoorUdpPorts());
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn, "kill switch: the session's UDP ports could not be opened"));
  EXPECT_FALSE(store->stored->rules.door->udpPorts.contains(6000));

  // A door without UDP (a proxied run) learns nothing.
  run(keeper.removeKillSwitch());
  KillSwitchRules proxied = rules();
  proxied.door = ServerDoor{{{"198.51.100.7", {3128}}}, false, false, false, {}};
  run(keeper.engage(proxied, {}));
  const int before = firewall->doorOpens;
  run(keeper.learnDoorUdpPorts());
  EXPECT_EQ(firewall->doorOpens, before);
  EXPECT_TRUE(firewall->rules()->door->udpPorts.empty());
}

}  // namespace
}  // namespace qb::helper
