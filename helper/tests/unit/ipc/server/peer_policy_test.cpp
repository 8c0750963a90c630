#include "helper/ipc/server/peer_policy.hpp"

#include <gtest/gtest.h>

namespace qb::helper {
namespace {

std::optional<PeerCredentials> peer(std::uint32_t uid) { return PeerCredentials{1, uid, uid}; }

TEST(PeerPolicy, Admission) {
  PeerPolicy p;
  EXPECT_TRUE(p.allows(peer(0)));
  EXPECT_TRUE(p.allows(peer(1000)));
  EXPECT_FALSE(p.allows(peer(999)));
  EXPECT_FALSE(p.allows(std::nullopt));
  p.allowedUids = {999};
  EXPECT_TRUE(p.allows(peer(999)));
  p.allowUnknownPeer = true;
  EXPECT_TRUE(p.allows(std::nullopt));
}

// nobody (also what an unmapped uid of another user namespace shows as) and
// the service manager's dynamic users are not people at a desktop.
TEST(PeerPolicy, AccountsThatShouldNotDriveAVpnNeedListing) {
  const struct {
    std::uint32_t uid;
    bool allowed;
  } cases[] = {
      {60000, true}, {61183, true}, {61184, false}, {62000, false}, {65519, false},
      {65520, true}, {65533, true}, {65534, false}, {70000, true},
  };
  PeerPolicy p;
  for (const auto& c : cases) EXPECT_EQ(p.allows(peer(c.uid)), c.allowed) << c.uid;
  p.allowedUids = {65534, 61184};
  EXPECT_TRUE(p.allows(peer(65534)));
  EXPECT_TRUE(p.allows(peer(61184)));
  EXPECT_FALSE(p.allows(peer(61185)));
  // A lower first regular uid does not open them either.
  p.minUid = 0;
  EXPECT_FALSE(p.allows(peer(65000)));
}

}  // namespace
}  // namespace qb::helper
