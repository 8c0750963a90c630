#include "helper/app/helper_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qb::helper {
namespace {

TEST(HelperConfig, ReadsThePeerPolicyAndSwitches) {
  auto from = [](std::map<std::string, std::string> env) {
    return HelperConfig::fromEnvironment([env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  HelperConfig defaults = from({});
  EXPECT_EQ(defaults.peerPolicy.minUid, 1000);
  EXPECT_TRUE(defaults.peerPolicy.allowedUids.empty());
  EXPECT_FALSE(defaults.peerPolicy.allowUnknownPeer);
  EXPECT_FALSE(defaults.allowAnyHost);

  HelperConfig c = from({{"QUILLBARROW_MIN_UID", " 0x3e8 "},
                         {"QUILLBARROW_ALLOWED_UIDS", " 1001 , x, 1002,,-5"},
                         {"QUILLBARROW_ALLOW_UNKNOWN_PEER", "1"},
                         {"QUILLBARROW_ALLOW_ANY_HOST", "1"}});
  EXPECT_EQ(c.peerPolicy.minUid, 1000);
  EXPECT_EQ(c.peerPolicy.allowedUids, (std::set<std::int64_t>{1001, 1002, -5}));
  EXPECT_TRUE(c.peerPolicy.allowUnknownPeer);
  EXPECT_TRUE(c.allowAnyHost);

  for (const char* v : {"true", "yes", "01", " 1", "1 ", "on"}) {
    HelperConfig off = from({{"QUILLBARROW_ALLOW_UNKNOWN_PEER", v}, {"QUILLBARROW_ALLOW_ANY_HOST", v}});
    EXPECT_FALSE(off.peerPolicy.allowUnknownPeer) << v;
    EXPECT_FALSE(off.allowAnyHost) << v;
  }
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "abc"}}).peerPolicy.minUid, 1000);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "-7"}}).peerPolicy.minUid, -7);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "+500"}}).peerPolicy.minUid, 500);
}

}  // namespace
}  // namespace qb::helper
