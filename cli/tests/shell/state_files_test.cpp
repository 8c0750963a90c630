/*
 * Tests the client's small state files and the session mark kept in one of them. The folder is
 * worked out from the environment passed in, so temporary folders stand in for the user's home.
 * Writing makes the folder and file private and swallows failures, and reading gives no value for
 * whatever is absent or unusable. The mark is plain JSON text that decodes only for its own schema
 * and account.
 */
#include "cli/shell/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/shell/session_mark.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself, so a link in place of the file would not pass for it. The mask
// keeps the setuid, setgid and sticky bits too, so a stray one also fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CliStateDir, TheFolderComesFromXdgStateHomeThenHomeAndEmptyCountsAsUnset) {
  struct Case {
    CliEnv env;
    std::optional<std::string> dir;
  };
  const std::vector<Case> cases = {
      {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/quillbarrow"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/quillbarrow"},
      {{{"HOME", "/h"}}, "/h/.local/state/quillbarrow"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cliStateDir(c.env), c.dir);
}

TEST(CliStateFiles, WritesArePrivateWholeAndReadBack) {
  qb::testing::TempDir tmp("qb-cli-state");
  CliEnv env{{"HOME", tmp.path()}};
  const std::string dir = tmp.path() + "/.local/state/quillbarrow";
  // A folder made earlier with a wider mode is made private.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ::umask(022);
  // Under umask 022 a file created with the usual 0666 would end up 0644, so the 0600 below has to
  // come from the writing code.
  writeCliStateFile(env, "cli-session.json", "{\"a\":1}");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/cli-session.json"), 0600u);
  EXPECT_EQ(readStateFile(env, "cli-session.json"), "{\"a\":1}");
  // The temporary name must be gone after a write, or the folder would fill with leftovers beside
  // the real file.
  EXPECT_FALSE(fs::exists(dir + "/cli-session.json.tmp"));
  writeCliStateFile(env, "cli-session.json", "{\"a\":2}");
  EXPECT_EQ(readStateFile(env, "cli-session.json"), "{\"a\":2}");
  deleteStateFile(env, "cli-session.json");
  EXPECT_EQ(readStateFile(env, "cli-session.json"), std::nullopt);
  deleteStateFile(env, "cli-session.json");  // nothing there: no failure
}

TEST(CliStateFiles, APlantedLinkIsNeverFollowedAndFailuresAreSwallowed) {
  qb::testing::TempDir tmp("qb-cli-state");
  CliEnv env{{"XDG_STATE_HOME", tmp.path()}};
  const std::string dir = tmp.path() + "/quillbarrow";
  fs::create_directories(dir);
  const std::string victim = tmp.path() + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits at the temporary name used while writing. Opening it plainly would overwrite the
  // victim; the write must leave that file alone and still succeed.
  fs::create_symlink(victim, dir + "/cli-session.json.tmp");
  writeCliStateFile(env, "cli-session.json", "new");
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(readStateFile(env, "cli-session.json"), "new");

  // The folder itself a link: the state is not written through it.
  qb::testing::TempDir other("qb-cli-state");
  fs::create_directories(other.path() + "/real");
  fs::create_directory_symlink(other.path() + "/real", other.path() + "/quillbarrow");
  CliEnv linked{{"XDG_STATE_HOME", other.path()}};
  writeCliStateFile(linked, "cli-session.json", "x");
  EXPECT_FALSE(fs::exists(other.path() + "/real/cli-session.json"));

  // Names that would leave the folder, an unwritable place, no folder at all.
  writeCliStateFile(env, "../escape", "x");
  EXPECT_FALSE(fs::exists(tmp.path() + "/escape"));
  // Folders cannot be made in /proc, even by root, so this write fails whoever runs the test.
  EXPECT_NO_THROW(writeCliStateFile({{"XDG_STATE_HOME", "/proc/qb-no-such"}}, "f", "x"));
  EXPECT_NO_THROW(writeCliStateFile({}, "f", "x"));
  EXPECT_EQ(readStateFile({}, "f"), std::nullopt);

  // Bytes that are not UTF-8 read as no state.
  { std::ofstream(dir + "/bad") << "\xff"; }
  // The byte 0xFF occurs nowhere in valid UTF-8.
  EXPECT_EQ(readStateFile(env, "bad"), std::nullopt);
}

TEST(CliSessionMark, EncodesInOrderAndReadsOnlyItsOwnSchemaAndAccount) {
  using T = CliSessionMark::Time;
  T seen{std::chrono::milliseconds(1700000000123)};
  T since{std::chrono::milliseconds(1699999999000)};
  auto text = CliSessionMark::encode(seen, "ann", since);
  // The exact text is compared, so the order of the keys is part of the format, along with the
  // schema number 2.
  EXPECT_EQ(text, "{\"schema\":2,\"seenAtMs\":1700000000123,\"account\":\"" +
                      CliSessionMark::accountHash("ann") + "\",\"sinceMs\":1699999999000}");
  EXPECT_EQ(CliSessionMark::accountHash("ann").size(), 16u);
  // The account appears as a 16-character hash, so the file does not show the user's name.
  EXPECT_EQ(text.find("ann"), std::string::npos);
  EXPECT_EQ(CliSessionMark::decode(text, "ann"), seen);
  EXPECT_EQ(CliSessionMark::sinceOf(text, "ann"), since);
  // A mark may lack the session's start; it then has no sinceMs to report.
  EXPECT_EQ(CliSessionMark::sinceOf(CliSessionMark::encode(seen, "ann", std::nullopt), "ann"), std::nullopt);

  const std::string h = CliSessionMark::accountHash("ann");
  // In order: no file, a cut-off text, JSON that is not an object, another schema, a time given as
  // a string, a time too large for a 64-bit integer, and one that fits 64 bits as a number but is
  // still refused as a time.
  for (std::optional<std::string> foreign :
       {std::optional<std::string>{}, std::optional<std::string>{text.substr(0, 10)},
        std::optional<std::string>{"[]"},
        std::optional<std::string>{"{\"schema\":1,\"seenAtMs\":5,\"account\":\"" + h + "\"}"},
        std::optional<std::string>{"{\"schema\":2,\"seenAtMs\":\"5\",\"account\":\"" + h + "\"}"},
        std::optional<std::string>{"{\"schema\":2,\"seenAtMs\":9e30,\"account\":\"" + h + "\"}"},
        std::optional<std::string>{"{\"schema\":2,\"seenAtMs\":9000000000000000000,\"account\":\"" + h +
                                   "\"}"}})
    EXPECT_EQ(CliSessionMark::decode(foreign, "ann"), std::nullopt) << foreign.value_or("(none)");
  // The text is valid, but bob's hash differs from the one stored for ann.
  EXPECT_EQ(CliSessionMark::decode(text, "bob"), std::nullopt);
}

}  // namespace
}  // namespace qb::cli
