/*
 * Runs FileSessionOwnerStore against real files in a temporary directory. The tests save an
 * identity, read the raw file back, then put other text or links at the same paths to see what
 * load and save make of them. Nothing is mocked, so permissions and symlinks are those of the file
 * system.
 */
#include "helper/ipc/server/session_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  // Must stay declared before dir, which is initialised from its path.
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
  // The mask drops the file type bits, leaving only the permissions.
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

  // Saving "unknown" counts as having no owner, so the file goes instead of holding that word.
  store.save(std::string("unknown"));
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
  store.save(std::nullopt);  // nothing to delete
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
}

TEST_F(OwnerStoreTest, NeverWritesThroughAPlantedLink) {
  const std::string victim = dir + "/victim";
  write(victim, "precious");
  // The link sits at the temporary name next to the owner file, so a save that opened it and
  // followed it would overwrite the victim.
  fs::create_symlink(victim, dir + "/session-owner.tmp");
  FileSessionOwnerStore store(dir + "/session-owner");
  store.save(std::string("uid:1000"));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_EQ(read(dir + "/session-owner"), "uid:1000");
  // symlink_status does not follow links, so a link left at the owner path would fail here even if
  // its target were a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/session-owner")));

  // A link at the owner file itself is not followed when loading.
  fs::remove(dir + "/session-owner");
  write(dir + "/other", "uid:4242");
  fs::create_symlink(dir + "/other", dir + "/session-owner");
  EXPECT_THROW(store.load(), std::system_error);
}

}  // namespace
}  // namespace qb::helper
