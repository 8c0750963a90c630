/*
 * Runs the lookup on real files in a temporary directory, where folders a and b serve as search
 * entries: what is passed over in a must be found in b. The last test searches the host's system
 * directories instead, so it needs ip and sh installed there, and it changes PATH for the whole
 * process while it looks.
 */
#include "process/find_executable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
  }

  void file(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    // chmod sets the exact mode; the umask would otherwise decide the bits.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  qb::testing::TempDir tmp{"qb-lookup"};
  // Initialised from tmp, so it must stay declared after it.
  fs::path root = tmp.path();
};

TEST_F(FindExecutable, TakesTheFirstSafeExecutableInDirectoryOrder) {
  file(root / "a" / "tool", 0755);
  file(root / "b" / "tool", 0755);
  ProgramLookup lookup({(root / "a").string(), "", (root / "b").string()});
  EXPECT_EQ(lookup.findExecutable("tool"), (root / "a" / "tool").string());
  EXPECT_EQ(lookup.findExecutable("missing"), std::nullopt);
  EXPECT_EQ(findExecutable("tool", std::vector<std::string>{(root / "b").string()}),
            (root / "b" / "tool").string());
}

TEST_F(FindExecutable, SkipsFilesThatAreNotSafeExecutables) {
  struct Case {
    const char* name;
    mode_t mode;
  } unsafe[] = {
      {"not-exec", 0644},
      {"group-writable", 0775},
      {"world-writable", 0757},
  };
  for (const auto& c : unsafe) {
    file(root / "a" / c.name, c.mode);
    // A valid namesake in the later folder shows that a rejected file does not end the search.
    file(root / "b" / c.name, 0755);
  }
  // Directories normally carry execute bits, so the regular-file check is what rejects this one.
  fs::create_directories(root / "a" / "dir-tool");
  file(root / "b" / "dir-tool", 0755);
  ProgramLookup lookup({(root / "a").string(), (root / "b").string()});
  for (const auto& c : unsafe) {
    EXPECT_EQ(lookup.findExecutable(c.name), (root / "b" / c.name).string()) << c.name;
  }
  EXPECT_EQ(lookup.findExecutable("dir-tool"), (root / "b" / "dir-tool").string());
}

TEST_F(FindExecutable, NamesWithPathPartsAreNeverLookedUp) {
  // From a, "../b/tool" would reach this file if the name were simply joined on.
  file(root / "b" / "tool", 0755);
  ProgramLookup lookup({(root / "a").string()});
  for (const char* name : {"../b/tool", "/bin/sh", "", ".", ".."}) {
    EXPECT_EQ(lookup.findExecutable(name), std::nullopt) << name;
  }
}

TEST(FindExecutableSystem, IgnoresPathAndFindsIpInTheSystemDirectories) {
  const char* saved = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto ip = findExecutable("ip");
  auto sh = findExecutable("sh");
  ::unsetenv("PATH");
  auto ipUnset = findExecutable("ip");
  // Restored before the assertions, since a failing ASSERT returns at once.
  if (saved) ::setenv("PATH", keep.c_str(), 1);
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(*ip == "/usr/sbin/ip" || *ip == "/usr/bin/ip" || *ip == "/sbin/ip" || *ip == "/bin/ip") << *ip;
  EXPECT_EQ(ipUnset, ip);
  EXPECT_TRUE(sh.has_value());
}

}  // namespace
}  // namespace qb
