/*
 * Checks that files are replaced whole, with an exact mode and without writing through links.
 * writeRootFile works by way of a neighbour named with ".tmp", which then takes the final name, so
 * the tests plant links and directories at both names. writeNewFile is the first half of that work
 * and is tried by itself once. Failures are expected as system_error, with the final name left
 * absent.
 */
#include "helper/util/root_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

std::string textOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at a link itself rather than its target. The result is an int so that it compares with
// literals such as 0600 without mixing signs.
int modeBits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

class RootFile : public ::testing::Test {
 protected:
  qb::testing::TempDir dir{"qb-root-file"};
  fs::path at(const std::string& name) const { return fs::path(dir.path()) / name; }
};

TEST_F(RootFile, WritesWholeWithItsModeWhateverTheUmask) {
  const auto path = at("state.json");
  // The umask belongs to the whole process, so the old value is kept and put back before the
  // checks run.
  const mode_t before = ::umask(0);
  writeRootFile(path, "{\"a\":1}", 0600);
  writeRootFile(at("lang.config"), "en\n", 0644);
  ::umask(077);
  // Under umask 077 a plain create with 0644 would end as 0600, so the mode must be set apart from
  // the create.
  writeRootFile(at("public"), "x", 0644);
  ::umask(before);
  EXPECT_EQ(textOf(path), "{\"a\":1}");
  EXPECT_EQ(modeBits(path), 0600);
  EXPECT_EQ(modeBits(at("lang.config")), 0644);
  EXPECT_EQ(modeBits(at("public")), 0644);

  // Replaced whole; no temporary file stays.
  writeRootFile(path, "");
  // Empty text is a valid content, and nothing of the longer old text may remain.
  EXPECT_EQ(textOf(path), "");
  EXPECT_FALSE(fs::exists(at("state.json.tmp")));
}

TEST_F(RootFile, PlantedLinksAreNeverFollowed) {
  const auto victim = at("victim");
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0644);

  // A link at the temporary name: removed, its target untouched.
  fs::create_symlink(victim, at("owner.tmp"));
  writeRootFile(at("owner").string(), "uid:1000");
  EXPECT_EQ(textOf(victim), "keep");
  // The mode is checked as well, since a chmod through the link could change it while the text
  // stays intact.
  EXPECT_EQ(modeBits(victim), 0644);
  EXPECT_EQ(textOf(at("owner")), "uid:1000");
  // symlink_status looks at the name itself, so a leftover link would count whether or not its
  // target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("owner.tmp"))));

  // A link at the file's own name is replaced, not written through.
  fs::create_symlink(victim, at("linked"));
  writeRootFile(at("linked").string(), "new");
  EXPECT_FALSE(fs::is_symlink(at("linked")));
  EXPECT_EQ(textOf(at("linked")), "new");
  EXPECT_EQ(textOf(victim), "keep");

  // The first half alone behaves the same.
  fs::create_symlink(victim, at("pending"));
  // Creates the file at the given name itself, so the link there has to go first.
  writeNewFile(at("pending").string(), "text", 0600);
  EXPECT_FALSE(fs::is_symlink(at("pending")));
  EXPECT_EQ(textOf(victim), "keep");
}

TEST_F(RootFile, FailuresNameTheFileAndLeaveNothingBehind) {
  try {
    // The parent directory is missing, so the first step, creating the temporary file, already
    // fails; that is why the message names the ".tmp" path.
    writeRootFile(at("missing/dir/file").string(), "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/dir/file.tmp"), std::string::npos) << e.what();
  }
  // The temporary name is a directory: it cannot be replaced.
  fs::create_directories(at("busy.tmp"));
  EXPECT_THROW(writeRootFile(at("busy").string(), "x"), std::system_error);
  EXPECT_FALSE(fs::exists(at("busy")));
  EXPECT_THROW(syncDirectory(at("nowhere").string()), std::system_error);
}

}  // namespace
}  // namespace qb::helper
