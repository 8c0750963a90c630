/*
 * Covers four separate pieces: the file store for the session owner, the reading of HelperConfig
 * from environment variables, the admission rules of PeerPolicy, and supportTrimNewest, which cuts
 * text down to its newest whole lines. The store tests work on real files in a temporary
 * directory. The others are pure calls, with the environment replaced by a map and the trimming
 * wrapped in a helper that takes and returns strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "helper/app/helper_config.hpp"
#include "helper/ipc/peer_policy.hpp"
#include "helper/ipc/session_owner.hpp"
#include "qb_core/support/support_trim.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

class OwnerStoreTest : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // dir is initialised from this member, so the order of the two matters.
  qb::testing::TempDir tmp{"qb-owner"};
  std::string dir = tmp.path();
};

TEST_F(OwnerStoreTest, SavesPrivatelyAndLoadsOnlyIdentities) {
  FileSessionOwnerStore store(dir + "/session-owner");
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(std::string("uid:1000"));
  EXPECT_EQ(read(dir + "/session-owner"), "uid:1000");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/session-owner").c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/session-owner.tmp"));
  EXPECT_EQ(store.load(), std::optional<std::string>("uid:1000"));

  write(dir + "/session-owner", "  uid:1001\n");
  EXPECT_EQ(store.load(), std::optional<std::string>("uid:1001"));
  write(dir + "/session-owner", "uid 1001");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(read(dir + "/session-owner"), "uid 1001");  // left untouched
  write(dir + "/session-owner", std::string(129, 'a'));
  EXPECT_EQ(store.load(), std::nullopt);

  // "unknown" is no identity, so saving it removes the file just as saving nullopt does.
  store.save(std::string("unknown"));
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
  store.save(std::nullopt);  // nothing to delete
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
}

TEST_F(OwnerStoreTest, NeverWritesThroughAPlantedLink) {
  const std::string victim = dir + "/victim";
  write(victim, "precious");
  // Planted at the temporary name beside the owner file; a save that wrote through it would change
  // the victim.
  fs::create_symlink(victim, dir + "/session-owner.tmp");
  FileSessionOwnerStore store(dir + "/session-owner");
  store.save(std::string("uid:1000"));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(dir + "/session-owner"), "uid:1000");
  // Looks at the path itself and not at a link's target, so it proves the save left a real file
  // there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/session-owner")));

  // A link at the owner file itself is not followed when loading.
  fs::remove(dir + "/session-owner");
  write(dir + "/other", "uid:4242");
  fs::create_symlink(dir + "/other", dir + "/session-owner");
  EXPECT_THROW(store.load(), std::system_error);
}

TEST(HelperConfig, ReadsThePeerPolicyAndSwitches) {
  // Looks variables up in a map instead of the process environment, so settings of the machine
  // running the test cannot leak in. A name not in the map reads as unset.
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
  // The list is split at commas and each entry trimmed; "x" and the empty entry are dropped
  // without spoiling the rest, and a negative number is kept.
  EXPECT_EQ(c.peerPolicy.allowedUids, (std::set<std::int64_t>{1001, 1002, -5}));
  EXPECT_TRUE(c.peerPolicy.allowUnknownPeer);
  EXPECT_TRUE(c.allowAnyHost);

  // The switches open access, so nothing but exactly "1" turns them on; even a space beside it
  // leaves them off.
  for (const char* v : {"true", "yes", "01", " 1", "1 ", "on"}) {
    HelperConfig off = from({{"QUILLBARROW_ALLOW_UNKNOWN_PEER", v}, {"QUILLBARROW_ALLOW_ANY_HOST", v}});
    EXPECT_FALSE(off.peerPolicy.allowUnknownPeer) << v;
    EXPECT_FALSE(off.allowAnyHost) << v;
  }
  // Text that is no number falls back to the default of 1000, while signed numbers are taken as
  // written.
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "abc"}}).peerPolicy.minUid, 1000);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "-7"}}).peerPolicy.minUid, -7);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "+500"}}).peerPolicy.minUid, 500);
}

TEST(PeerPolicy, Admission) {
  PeerPolicy p;
  auto peer = [](std::uint32_t uid) { return std::optional<PeerCredentials>(PeerCredentials{1, uid, uid}); };
  EXPECT_TRUE(p.allows(peer(0)));
  EXPECT_TRUE(p.allows(peer(1000)));
  // Allowed by being at least the minimum of 1000, with no entry in allowedUids.
  EXPECT_TRUE(p.allows(peer(65534)));
  EXPECT_FALSE(p.allows(peer(999)));
  EXPECT_FALSE(p.allows(std::nullopt));
  p.allowedUids = {999};
  EXPECT_TRUE(p.allows(peer(999)));
  p.allowUnknownPeer = true;
  EXPECT_TRUE(p.allows(std::nullopt));
}

// The span only points into text, so the result is copied into a string before returning. Pass cut
// to learn whether anything was dropped.
std::string trimmed(const std::string& text, std::int64_t cap, bool* cut = nullptr) {
  auto r = supportTrimNewest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), cap);
  if (cut) *cut = r.cut;
  return std::string(r.bytes.begin(), r.bytes.end());
}

TEST(SupportTrim, KeepsTheNewestWholeLines) {
  // Starts as true so that the first EXPECT_FALSE proves the call wrote it.
  bool cut = true;
  EXPECT_EQ(trimmed("ab\ncd\n", 6, &cut), "ab\ncd\n");
  EXPECT_FALSE(cut);
  EXPECT_EQ(trimmed("ab\ncd\n", 3, &cut), "cd\n");  // the byte before the cut is a line feed
  EXPECT_TRUE(cut);
  // The last four bytes are "d", a line feed and "ef"; "d" is the tail of a broken line, so only
  // "ef" is kept.
  EXPECT_EQ(trimmed("ab\ncd\nef", 4, &cut), "ef");  // cut inside a line: after the next line feed
  // The last three bytes hold no line feed, so no whole line is left to keep.
  EXPECT_EQ(trimmed("abcdef", 3, &cut), "");
  EXPECT_TRUE(cut);
  // The one byte that fits is the line feed ending a broken line, and nothing follows it.
  EXPECT_EQ(trimmed("abc\n", 1, &cut), "");
  EXPECT_EQ(trimmed("abc", 0, &cut), "");
  EXPECT_TRUE(cut);
  // Empty text loses nothing, so cut is false even with a cap of 0.
  EXPECT_EQ(trimmed("", 0, &cut), "");
  EXPECT_FALSE(cut);
  // A negative cap acts like 0.
  EXPECT_EQ(trimmed("abc", -1, &cut), "");
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace qb::helper
