/*
 * Tests the search for old credential files and their removal. The path test checks which
 * candidates come from the environment; the removal tests pass their own paths inside a temporary
 * folder, with a log that records its lines. Together they pin down that a file is wiped and
 * deleted only when it holds the password key and is a small regular file with a single link, and
 * that other files keep their content.
 */
#include "app/startup/legacy_credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/tests/fake_env.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LegacyCredentialPaths, ConfigHomeThenHomeTwoCandidatesEach) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> paths;
  };
  // An empty XDG_CONFIG_HOME counts as unset. An empty HOME does not: it still gives paths,
  // starting at "/.config". With no HOME at all the list is empty.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
       {"/c/Quillbarrow VPN/quillbarrow.json", "/c/quillbarrowvpn/quillbarrow.json",
        "/h/.config/Quillbarrow VPN/quillbarrow.json", "/h/.config/quillbarrowvpn/quillbarrow.json"}},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       {"/h/.config/Quillbarrow VPN/quillbarrow.json", "/h/.config/quillbarrowvpn/quillbarrow.json"}},
      {{{"HOME", ""}},
       {"/.config/Quillbarrow VPN/quillbarrow.json", "/.config/quillbarrowvpn/quillbarrow.json"}},
      {{{"XDG_CONFIG_HOME", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto getenvFn = fake::envFrom(c.env);
    EXPECT_EQ(legacyCredentialPaths(getenvFn), c.paths);
  }
}

struct LegacyFixture {
  testing::TempDir dir{"qb-legacy"};
  // Built from dir, which must therefore stay declared before it. The file itself does not exist
  // until a test writes it.
  std::string file = dir.path() + "/quillbarrowvpn/quillbarrow.json";
  testing::RecordingAppLog log;
};

TEST(RemoveLegacyCredentials, AFileWithThePasswordKeyIsOverwrittenAndDeleted) {
  LegacyFixture f;
  writeFile(f.file, R"({"username":"u","password":"p"})");
  auto removed = removeLegacyCredentials({f.file}, f.log);
  EXPECT_EQ(removed, std::vector<std::string>{f.file});
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_EQ(f.log.lines, std::vector<std::string>{"legacy credentials: removed an old credentials file"});
  // The next start finds nothing and logs nothing.
  EXPECT_TRUE(removeLegacyCredentials({f.file}, f.log).empty());
  EXPECT_EQ(f.log.lines.size(), 1u);
}

TEST(RemoveLegacyCredentials, EveryByteIsZeroedBeforeTheUnlink) {
  LegacyFixture f;
  // Invalid UTF-8 around the key: the key is matched on bytes.
  std::string bytes = "\xff\xfe{\"password\":\"h\xc3\x28unter2\"}";
  writeFile(f.file, bytes);
  // Opened before the removal: the descriptor keeps the unlinked file's data readable, so the
  // overwrite can be checked after the name is gone.
  int fd = ::open(f.file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  removeLegacyCredentials({f.file}, f.log);
  EXPECT_FALSE(fs::exists(f.file));
  // Filled with 'x' so that the zeros compared below can only come from the file. A full-length
  // read also shows that it was not truncated.
  std::string left(bytes.size(), 'x');
  ASSERT_EQ(::pread(fd, left.data(), left.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  EXPECT_EQ(left, std::string(bytes.size(), '\0'));
}

TEST(RemoveLegacyCredentials, AFileWithoutTheKeyIsLeftInPlace) {
  LegacyFixture f;
  // The key must match whole: "passwords" begins like it but does not count.
  writeFile(f.file, R"({"username":"u","passwords":1})");
  EXPECT_TRUE(removeLegacyCredentials({f.file}, f.log).empty());
  EXPECT_EQ(readFile(f.file), R"({"username":"u","passwords":1})");
  EXPECT_TRUE(f.log.lines.empty());
}

TEST(RemoveLegacyCredentials, WhatIsNotASmallRegularFileOfItsOwnIsLeftAlone) {
  LegacyFixture f;
  // Holds the password key, so only the kind or size of each candidate can keep it from being
  // removed.
  const std::string content = R"({"password":"p"})";
  std::string target = f.dir.path() + "/target.json";
  writeFile(target, content);
  std::string link = f.dir.path() + "/link/quillbarrow.json";
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
  std::string hard = f.dir.path() + "/hard/quillbarrow.json";
  fs::create_directories(fs::path(hard).parent_path());
  // The target now has two names; overwriting through this one would wipe the other's content too.
  fs::create_hard_link(target, hard);
  std::string folder = f.dir.path() + "/folder/quillbarrow.json";
  fs::create_directories(folder);
  std::string fifo = f.dir.path() + "/fifo/quillbarrow.json";
  fs::create_directories(fs::path(fifo).parent_path());
  // Opening a FIFO for reading normally blocks until a writer comes, so a careless open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = f.dir.path() + "/big/quillbarrow.json";
  writeFile(big, content);
  // Grows the file to 50 MiB with zeros after the content; the key is still at its start.
  fs::resize_file(big, 50 << 20);

  auto removed = removeLegacyCredentials({link, hard, folder, fifo, big, f.file}, f.log);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(readFile(target), content);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(fs::file_size(big), 50u << 20);
  // One line for each candidate left alone; the missing one says nothing.
  EXPECT_EQ(f.log.lines.size(), 5u);
}

}  // namespace
}  // namespace qb::app
