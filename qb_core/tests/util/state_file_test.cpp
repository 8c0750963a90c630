#include "qb_core/util/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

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

// A file's first bytes up to a limit; none when it cannot be opened or read
// (a directory opens but its read fails).
TEST_F(StateFile, FilePrefixesUpToALimit) {
  writeStateFile(at("ten").string(), "0123456789");
  writeStateFile(at("empty").string(), "");
  makePrivateDirectory(at("folder").string());
  const struct {
    std::string name;
    std::size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"ten", 11, "0123456789"}, {"ten", 10, "0123456789"},   {"ten", 4, "0123"},          {"ten", 0, ""},
      {"empty", 5, ""},          {"absent", 5, std::nullopt}, {"folder", 5, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readFilePrefix(at(c.name).string(), c.limit), c.want) << c.name << " " << c.limit;
}

TEST_F(StateFile, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  // Nobody writes into the FIFO: a plain open would wait for ever.
  ::alarm(10);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_THROW(readFileBytes(at("fifo").string(), 10), NotRegularFile);
  EXPECT_THROW(readFileBytes("/dev/null", 10), NotRegularFile);
  fs::create_symlink(at("fifo"), at("to-fifo"));
  EXPECT_THROW(readFileBytes(at("to-fifo").string(), 10), NotRegularFile);
  ::alarm(0);
}

// Two processes save one file 200 times each. Every save succeeds, every one
// is whole on disk when it returns (its own text or a later one of the other
// writer), the last save of one of them stays, and no temporary is left.
TEST(StateFileWriters, TwoWritersOfOneFileEachLandWhole) {
  // In memory: 800 flushes on a busy disk would take seconds.
  qb::testing::TempDir shm("qb-two-writers", fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
  const std::string path = shm.path() + "/state.json";
  constexpr int kSaves = 200;
  auto text = [](char writer, int i) { return std::string(4096, writer) + std::to_string(i); };
  auto whole = [&](const std::string& bytes) {
    if (bytes.size() < 4097 || (bytes[0] != 'a' && bytes[0] != 'b')) return false;
    const std::string digits = bytes.substr(4096);
    return digits.find_first_not_of("0123456789") == std::string::npos &&
           bytes == text(bytes[0], std::stoi(digits));
  };
  auto writer = [&](char name) {
    int failures = 0;
    for (int i = 0; i < kSaves; ++i) {
      try {
        writeStateFile(path, text(name, i));
      } catch (const std::exception&) {
        ++failures;
        continue;
      }
      const auto now = readFileBytes(path, 1 << 20);
      const bool mine = now && now->front() == name;
      if (!now || !whole(*now) || (mine && *now != text(name, i))) ++failures;
    }
    return failures;
  };
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) ::_exit(std::min(writer(k == 0 ? 'a' : 'b'), 100));
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed or lost saves";
  }
  const auto last = readFileBytes(path, 1 << 20);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == text('a', kSaves - 1) || *last == text('b', kSaves - 1));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(shm.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace qb
