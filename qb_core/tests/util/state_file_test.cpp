#include "qb_core/util/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string stateFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int stateFileMode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

class StateFile : public ::testing::Test {
 protected:
  qb::testing::TempDir dir{"qb-state-file"};
  fs::path at(const std::string& name) const { return fs::path(dir.path()) / name; }
};

TEST_F(StateFile, WritesWholeWithItsModeWhateverTheUmask) {
  const auto path = at("state.json");
  const mode_t before = ::umask(0);
  writeStateFile(path, "{\"a\":1}", 0600);
  writeStateFile(at("lang.config"), "en\n", 0644);
  ::umask(077);
  writeStateFile(at("public"), "x", 0644);
  ::umask(before);
  EXPECT_EQ(stateFileText(path), "{\"a\":1}");
  EXPECT_EQ(stateFileMode(path), 0600);
  EXPECT_EQ(stateFileMode(at("lang.config")), 0644);
  EXPECT_EQ(stateFileMode(at("public")), 0644);

  // Replaced whole; no temporary file stays.
  writeStateFile(path, "");
  EXPECT_EQ(stateFileText(path), "");
  EXPECT_FALSE(fs::exists(at("state.json.tmp")));
}

TEST_F(StateFile, PlantedLinksAreNeverFollowed) {
  const auto victim = at("victim");
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0644);

  // A link at the temporary name: removed, its target untouched.
  fs::create_symlink(victim, at("owner.tmp"));
  writeStateFile(at("owner").string(), "uid:1000");
  EXPECT_EQ(stateFileText(victim), "keep");
  EXPECT_EQ(stateFileMode(victim), 0644);
  EXPECT_EQ(stateFileText(at("owner")), "uid:1000");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("owner.tmp"))));

  // A link at the file's own name is replaced, not written through.
  fs::create_symlink(victim, at("linked"));
  writeStateFile(at("linked").string(), "new");
  EXPECT_FALSE(fs::is_symlink(at("linked")));
  EXPECT_EQ(stateFileText(at("linked")), "new");
  EXPECT_EQ(stateFileText(victim), "keep");

  // The first half alone behaves the same.
  fs::create_symlink(victim, at("pending"));
  writeNewFile(at("pending").string(), "text", 0600);
  EXPECT_FALSE(fs::is_symlink(at("pending")));
  EXPECT_EQ(stateFileText(victim), "keep");
}

TEST_F(StateFile, FailuresNameTheFileAndLeaveNothingBehind) {
  try {
    writeStateFile(at("missing/dir/file").string(), "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/dir/file.tmp"), std::string::npos) << e.what();
  }
  // The temporary name is a directory: it cannot be replaced.
  fs::create_directories(at("busy.tmp"));
  EXPECT_THROW(writeStateFile(at("busy").string(), "x"), std::system_error);
  EXPECT_FALSE(fs::exists(at("busy")));
  EXPECT_THROW(syncDirectory(at("nowhere").string()), std::system_error);
}

TEST_F(StateFile, PrivateFoldersAndCappedReads) {
  // Missing folders are made private; one that exists keeps its mode.
  const auto deep = at("a/b/c");
  makePrivateDirectory(deep.string());
  EXPECT_EQ(stateFileMode(at("a")), 0700);
  EXPECT_EQ(stateFileMode(deep), 0700);
  ::chmod(at("a").c_str(), 0755);
  makePrivateDirectory(deep.string());
  EXPECT_EQ(stateFileMode(at("a")), 0755);
  std::ofstream(at("plain")) << "x";
  EXPECT_THROW(makePrivateDirectory(at("plain").string()), std::system_error);

  EXPECT_EQ(readFileBytes(at("absent").string(), 10), std::nullopt);
  writeStateFile(at("ten").string(), "0123456789");
  EXPECT_EQ(readFileBytes(at("ten").string(), 10), "0123456789");
  EXPECT_THROW(readFileBytes(at("ten").string(), 9), FileTooLarge);
  EXPECT_THROW(readFileBytes(deep.string(), 10), std::system_error);
}

}  // namespace
}  // namespace qb
