/*
 * Drives SessionOwnership through claims, link changes and restarts, with in-memory stores and a
 * manual clock. A claim returns a value that has to be handed back to claimSucceeded or
 * claimFailed, which settles who owns the session. After that, present, linkGone and turnedAway
 * move the start of the ten-minute wait, and mayControl shows whether another user may take over.
 * The stores are checked beside the object, since they are what a later load starts from.
 */
#include "helper/ipc/server/session_ownership.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

class SessionOwnershipTest : public ::testing::Test {
 protected:
  // Time moves only through ManualClock::advance, so the tests can stand one nanosecond before a
  // limit.
  rt::ManualClock::Scope clock;
  std::shared_ptr<MemoryOwnerStore> ownerStore = std::make_shared<MemoryOwnerStore>();
  std::shared_ptr<MemoryOwnerStore> lastOwnerStore = std::make_shared<MemoryOwnerStore>();
  LogCapture log;
  // Declared last because it is built from the two stores and the log above.
  SessionOwnership owners{ownerStore, lastOwnerStore, log.log()};
};

TEST_F(SessionOwnershipTest, TheTakeoverOpensTenMinutesAfterTheOwnersLastLinkWent) {
  owners.claimSucceeded(owners.claim("uid:1000", false), false);
  EXPECT_EQ(ownerStore->value, std::optional<std::string>("uid:1000"));
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
  EXPECT_TRUE(owners.mayControl("uid:1001", false, false));  // nothing live
  EXPECT_TRUE(owners.mayControl("uid:0", true, true));

  // While another link of the owner remains, the wait does not start, so even an hour changes
  // nothing.
  owners.linkGone("uid:1000", true);  // another link of the owner stays
  rt::ManualClock::advance(1h);
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
  owners.linkGone("uid:1000", false);
  rt::ManualClock::advance(10min - 1ns);
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
  rt::ManualClock::advance(1ns);
  EXPECT_TRUE(owners.mayControl("uid:1001", false, true));
  // The owner's return closes a takeover that was already open.
  owners.present("uid:1000");
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
}

TEST_F(SessionOwnershipTest, AnOwnerTurnedAwayStartsTheClockAgain) {
  owners.claimSucceeded(owners.claim("uid:1000", false), false);
  owners.linkGone("uid:1000", false);
  rt::ManualClock::advance(9min);
  owners.turnedAway("uid:1001");  // not the owner: no effect
  owners.turnedAway("uid:1000");
  // Now 18 minutes after the link went but only 9 after the owner was turned away, so the takeover
  // stays shut until one more minute passes.
  rt::ManualClock::advance(9min);
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
  rt::ManualClock::advance(1min);
  EXPECT_TRUE(owners.mayControl("uid:1001", false, true));
  // An owner with a link keeps it.
  owners.present("uid:1000");
  owners.turnedAway("uid:1000");
  rt::ManualClock::advance(1h);
  EXPECT_FALSE(owners.mayControl("uid:1001", false, true));
}

TEST_F(SessionOwnershipTest, AFailedClaimPutsTheOwnerBackUnlessAKillSwitchIsHeld) {
  owners.claimSucceeded(owners.claim("uid:1000", false), false);
  owners.linkGone("uid:1000", false);
  // Eleven minutes is past the limit, so the takeover is open before uid:1001 claims.
  rt::ManualClock::advance(11min);

  // The failed claim restores the time the owner left as well as the name; otherwise uid:1002
  // would have to wait again.
  owners.claimFailed(owners.claim("uid:1001", false), false, false);
  EXPECT_EQ(owners.owner(), std::optional<std::string>("uid:1000"));
  EXPECT_TRUE(owners.mayControl("uid:1002", false, true));  // still gone long enough
  EXPECT_FALSE(owners.connecting());

  // With the kill switch held, the failed claimant stays the owner, in memory and in the store.
  owners.claimFailed(owners.claim("uid:1001", false), true, false);
  EXPECT_EQ(owners.owner(), std::optional<std::string>("uid:1001"));
  EXPECT_EQ(ownerStore->value, std::optional<std::string>("uid:1001"));

  owners.release();
  EXPECT_EQ(owners.owner(), std::nullopt);
  EXPECT_EQ(ownerStore->value, std::nullopt);
}

TEST_F(SessionOwnershipTest, TheLastOwnerIsRecordedWhenTheSessionConnectsAndReadsTheLogs) {
  VpnStatus up;
  up.state = VpnState::connected;
  up.connectedSince = VpnStatus::Time(std::chrono::milliseconds(7));
  const auto claim = owners.claim("uid:1000", false);
  owners.statusSeen(up);
  EXPECT_EQ(owners.lastOwner(), std::nullopt);  // recorded at the end of the connect
  owners.claimSucceeded(claim, true);
  EXPECT_EQ(owners.lastOwner(), std::optional<std::string>("uid:1000"));
  EXPECT_EQ(lastOwnerStore->value, std::optional<std::string>("uid:1000"));
  EXPECT_TRUE(owners.mayReadLogs("uid:1000", false, true));
  EXPECT_FALSE(owners.mayReadLogs("uid:1001", false, false));
  EXPECT_TRUE(owners.mayReadLogs("uid:0", true, true));
}

TEST_F(SessionOwnershipTest, LoadingKeepsTheOwnerOnlyWhileAKillSwitchIsHeld) {
  ownerStore->value = "uid:1000";
  owners.load(false);
  EXPECT_EQ(owners.owner(), std::nullopt);
  EXPECT_EQ(ownerStore->value, std::nullopt);
  EXPECT_EQ(owners.lastOwner(), std::optional<std::string>("uid:1000"));

  // A second object on the same stores stands for a restart: it knows only what they hold.
  SessionOwnership held{ownerStore, lastOwnerStore, log.log()};
  ownerStore->value = "uid:1001";
  held.load(true);
  EXPECT_EQ(held.owner(), std::optional<std::string>("uid:1001"));
  EXPECT_TRUE(log.has(LogLevel::info, "the held kill switch stays reserved for its session owner"));
  // No linkGone was called here: a loaded owner starts without a link, so the wait runs anyway.
  rt::ManualClock::advance(10min);
  EXPECT_TRUE(held.mayControl("uid:1002", false, true));
}

}  // namespace
}  // namespace qb::helper
