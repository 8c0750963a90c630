/*
 * Feeds HelperConfig::fromEnvironment from a map in place of the process environment and checks
 * its folder and minimum-uid rules. The folder test makes real folders with various modes and
 * owners and passes each path through both folder variables. A refused path shows in two places:
 * the field holds the same value as a config built from an empty map, and there is one warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "helper/app/helper_config.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

// A name that is not in the map gives nullopt, which stands for an unset variable and differs from
// one set to an empty text. The lambda holds its own copy of the map.
HelperConfig configFoldersFrom(std::map<std::string, std::string> env) {
  return HelperConfig::fromEnvironment([env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A configured folder that exists is used only when it is root's and no one
// else can write it; one that does not exist yet the helper makes itself.
TEST(HelperConfigFolders, AFolderOthersOwnOrCanWriteIsRefused) {
  // Giving a folder to uid 65534 and making others root's needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs folders of root's";
  qb::testing::TempDir tmp("qb-config-folders");
  const std::string root = tmp.path();
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = root + "/" + name;
    fs::create_directories(path);
    // The mode is set by chmod because the mode a new directory gets is cut by the umask, which
    // would strip bits such as the group write of 0775.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  struct Case {
    std::string path;
    bool used;
  };
  const HelperConfig defaults = configFoldersFrom({});
  const Case cases[] = {
      {folder("private", 0700, 0), true},
      {folder("shared-read", 0755, 0), true},
      {folder("sticky-world", 01777, 0), false},  // /tmp
      {folder("group-write", 0775, 0), false},
      {folder("someone-elses", 0700, 65534), false},
      {root + "/not-yet", true},
  };
  for (const auto& c : cases) {
    for (const char* name : {"QUILLBARROW_RUN_DIR", "QUILLBARROW_STATE_DIR"}) {
      HelperConfig config = configFoldersFrom({{name, c.path}});
      const std::string& got = std::string(name) == "QUILLBARROW_RUN_DIR" ? config.runDir : config.stateDir;
      const std::string& fallback =
          std::string(name) == "QUILLBARROW_RUN_DIR" ? defaults.runDir : defaults.stateDir;
      EXPECT_EQ(got, c.used ? c.path : fallback) << name << " " << c.path;
      EXPECT_EQ(config.warnings.size(), c.used ? 0u : 1u) << name << " " << c.path;
    }
  }
  EXPECT_EQ(configFoldersFrom({{"QUILLBARROW_STATE_DIR", "/tmp"}}).stateDir, defaults.stateDir);
}

TEST(HelperConfigFolders, AMinimumUidBelowOneThousandIsWarnedOf) {
  // The edge is between 999, which is warned of, and 1000, which is not.
  for (const auto& [value, warned] : std::vector<std::pair<std::string, bool>>{
           {"-1", true}, {"0", true}, {"999", true}, {"1000", false}, {"60000", false}}) {
    HelperConfig c = configFoldersFrom({{"QUILLBARROW_MIN_UID", value}});
    EXPECT_EQ(c.warnings.size(), warned ? 1u : 0u) << value;
  }
}

}  // namespace
}  // namespace qb::helper
