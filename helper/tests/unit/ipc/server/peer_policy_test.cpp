#include "helper/ipc/server/peer_policy.hpp"

#include <gtest/gtest.h>

namespace qb::helper {
namespace {

TEST(PeerPolicy, Admission) {
  PeerPolicy p;
  auto peer = [](std::uint32_t uid) { return std::optional<PeerCredentials>(PeerCredentials{1, uid, uid}); };
  EXPECT_TRUE(p.allows(peer(0)));
  EXPECT_TRUE(p.allows(peer(1000)));
  EXPECT_TRUE(p.allows(peer(65534)));
  EXPECT_FALSE(p.allows(peer(999)));
  EXPECT_FALSE(p.allows(std::nullopt));
  p.allowedUids = {999};
  EXPECT_TRUE(p.allows(peer(999)));
  p.allowUnknownPeer = true;
  EXPECT_TRUE(p.allows(std::nullopt));
}

}  // namespace
}  // namespace qb::helper
