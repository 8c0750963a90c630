/*
 * Drives FileKillSwitchStore against a real temporary directory and checks both what it returns
 * and what it leaves on disk. A save writes an intent file and a rendered rules file, a load reads
 * the intent back, and a clear removes both. A marker file records a clear that has not finished,
 * and load obeys it before any intent. Tests plant files, links and directories by hand to imitate
 * interrupted runs and damaged state, then go through the fixture's wrappers, which run each
 * coroutine to its end.
 */
#include "helper/engine/kill_switch/file_kill_switch_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so existence
// needs its own check.
std::string ksStoreFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content and closes the file at the end of the statement. The parent
// directory must exist, or nothing is written and no error is raised.
void ksStorePlant(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits and keeps the permissions.
int ksStoreMode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

KillSwitchIntent ksStoreIntent() {
  KillSwitchIntent intent;
  intent.rules = KillSwitchRules{"vpn_vpn", {"198.51.100.7"}, LaneAllow{{"192.0.2.1"}, {443}, std::nullopt}};
  intent.hosts["a.example.net"] = {"198.51.100.7"};
  return intent;
}

// The exact bytes expected for ksStoreIntent, so key order and spacing count too. The lane's unset
// third member leaves no key behind.
constexpr const char* kKsStoreIntentText =
    R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["198.51.100.7"],)"
    R"("hosts":{"a.example.net":["198.51.100.7"]},"lane":{"ips":["192.0.2.1"],"ports":[443]}})";

class FileKillSwitchStoreTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return fs::path(dir.path()) / "state" / name; }
  fs::path intentPath() const { return at("killswitch-intent.json"); }
  fs::path rulesPath() const { return at("killswitch.nft"); }
  fs::path markerPath() const { return at("killswitch-clear-pending"); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 10s);
  }
  void save(KillSwitchIntent intent) { run(store.save(std::move(intent))); }
  std::optional<KillSwitchIntent> load() { return run(store.load()); }
  void clear() { run(store.clear()); }
  void makeStateDir() { fs::create_directories(at("")); }

  // The load error's text, or "" when it loaded.
  std::string loadError() {
    try {
      load();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Declared before the store, whose paths are built from it. The render counter also comes first,
  // since the store's callback writes to it.
  qb::testing::TempDir dir{"qb-ks-store"};
  boost::asio::io_context io;
  int renders = 0;
  // A simple renderer makes the rules file easy to predict, and the interface name "bad" makes it
  // refuse.
  FileKillSwitchStore store{intentPath(), rulesPath(), [this](const KillSwitchRules& rules) {
                              ++renders;
                              if (rules.tunnelInterface == "bad")
                                throw std::invalid_argument("bad interface");
                              return "table for " + rules.tunnelInterface + "\n";
                            }};
};

TEST_F(FileKillSwitchStoreTest, SaveWritesRulesAndIntentPrivatelyAndLoadReadsItBack) {
  // Neither the file nor its directory exists yet, and that counts as no intent, not as an error.
  EXPECT_EQ(load(), std::nullopt);
  save(ksStoreIntent());
  EXPECT_EQ(ksStoreFileText(intentPath()), kKsStoreIntentText);
  EXPECT_EQ(ksStoreFileText(rulesPath()), "table for vpn_vpn\n");
  EXPECT_EQ(ksStoreMode(intentPath()), 0600);
  EXPECT_EQ(ksStoreMode(rulesPath()), 0600);
  // The missing state directory was made, private.
  EXPECT_EQ(ksStoreMode(at("")), 0700);
  EXPECT_FALSE(fs::exists(at("killswitch-intent.json.tmp")));
  EXPECT_FALSE(fs::exists(at("killswitch.nft.tmp")));
  EXPECT_EQ(load(), ksStoreIntent());
  EXPECT_EQ(store.markerPath(), markerPath().string());
}

TEST_F(FileKillSwitchStoreTest, ARulesRendererThatRefusesLeavesTheStoredIntentAlone) {
  save(ksStoreIntent());
  auto bad = ksStoreIntent();
  bad.rules.tunnelInterface = "bad";
  // The refusal reaches the caller, and the intent saved before it must still load with its old
  // interface name.
  EXPECT_THROW(save(bad), std::invalid_argument);
  EXPECT_EQ(load(), ksStoreIntent());
}

TEST_F(FileKillSwitchStoreTest, SaveDropsAStrayMarkerSoTheNewIntentSurvivesARestart) {
  makeStateDir();
  // Left in place, this marker would make the next load discard the intent that is about to be
  // saved.
  ksStorePlant(markerPath(), "");
  save(ksStoreIntent());
  EXPECT_FALSE(fs::exists(markerPath()));
  EXPECT_EQ(load(), ksStoreIntent());
}

TEST_F(FileKillSwitchStoreTest, AMarkerBeatsAValidIntentAndEverythingGoes) {
  save(ksStoreIntent());
  ksStorePlant(at("killswitch-intent.json.tmp"), "half");
  ksStorePlant(markerPath(), "");
  EXPECT_EQ(load(), std::nullopt);
  for (const char* name : {"killswitch-intent.json", "killswitch-intent.json.tmp", "killswitch.nft",
                           "killswitch.nft.tmp", "killswitch-clear-pending"}) {
    EXPECT_FALSE(fs::exists(at(name))) << name;
  }
}

TEST_F(FileKillSwitchStoreTest, ClearRemovesEveryFileAndTheMarker) {
  save(ksStoreIntent());
  ksStorePlant(at("killswitch.nft.tmp"), "half");
  clear();
  // is_empty throws on a missing path, so this also shows that the directory itself outlives the
  // clear.
  EXPECT_TRUE(fs::is_empty(at(""))) << "left behind in the state directory";
  EXPECT_EQ(load(), std::nullopt);
  // Only the rules file left: still cleared.
  makeStateDir();
  ksStorePlant(rulesPath(), "x");
  clear();
  EXPECT_TRUE(fs::is_empty(at("")));
}

// With neither an intent nor rules to remove, clear does not even create the state directory, and
// a marker alone does not count as something stored.
TEST_F(FileKillSwitchStoreTest, ClearWithNothingStoredLeavesAStrayMarkerAlone) {
  clear();
  EXPECT_FALSE(fs::exists(at("")));
  makeStateDir();
  ksStorePlant(markerPath(), "");
  clear();
  EXPECT_TRUE(fs::exists(markerPath()));
}

TEST_F(FileKillSwitchStoreTest, AFailedClearKeepsTheMarkerSoTheNextStartDropsTheIntent) {
  save(ksStoreIntent());
  // A directory in place of the temporary intent file cannot be unlinked.
  fs::create_directories(at("killswitch-intent.json.tmp") / "x");
  EXPECT_THROW(clear(), std::exception);
  // The other files went all the same; the marker stays.
  EXPECT_FALSE(fs::exists(intentPath()));
  EXPECT_FALSE(fs::exists(rulesPath()));
  EXPECT_TRUE(fs::exists(markerPath()));
  // A start now finds the marker and stores no block, whatever is left.
  ksStorePlant(intentPath(), kKsStoreIntentText);
  // The planted intent is valid, so only the marker can explain the empty result. The directory
  // that blocked the clear is still there and must not make this load throw.
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_FALSE(fs::exists(intentPath()));
}

TEST_F(FileKillSwitchStoreTest, HostileIntentFilesFailTheLoadWithoutACrash) {
  // The brackets balance, so it is the depth that gets this refused. A parser recursing once per
  // level could run out of stack on it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The padding alone is as long as the limit, so the text around it takes the file past it.
  // Spaces are legal there in JSON, which leaves size as the only ground for refusal.
  const std::string big = std::string(R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":[)") +
                          std::string(FileKillSwitchStore::kMaxIntentBytes, ' ') + "]}";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "not JSON"},
      {"truncated", std::string(kKsStoreIntentText).substr(0, 40), "not JSON"},
      {"deeply nested", deep, "not JSON"},
      {"oversized", big, "larger than it can be"},
      {"top-level array", std::string("[") + kKsStoreIntentText + "]", "unknown kill switch state"},
      {"version 2", R"({"version":2,"tunnelInterface":"vpn_vpn","allowedIps":[]})",
       "unknown kill switch state"},
      {"binary", std::string("\0\xff\x01{", 4), "not JSON"},
  };
  makeStateDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksStorePlant(intentPath(), c.text);
    EXPECT_NE(loadError().find(c.error), std::string::npos) << loadError();
  }
}

TEST_F(FileKillSwitchStoreTest, ReadingRefusesALinkAndAnythingButARegularFile) {
  makeStateDir();
  const auto elsewhere = fs::path(dir.path()) / "elsewhere.json";
  ksStorePlant(elsewhere, kKsStoreIntentText);
  fs::create_symlink(elsewhere, intentPath());
  EXPECT_NE(loadError().find("is a link"), std::string::npos) << loadError();

  fs::remove(intentPath());
  // Opening a pipe for reading normally blocks until a writer comes, so the load has to refuse it
  // without waiting for one.
  ASSERT_EQ(::mkfifo(intentPath().c_str(), 0600), 0);
  EXPECT_NE(loadError().find("not a regular file"), std::string::npos) << loadError();

  fs::remove(intentPath());
  fs::create_directory(intentPath());
  EXPECT_NE(loadError(), "");
}

TEST_F(FileKillSwitchStoreTest, SavingOverPlantedLinksReplacesTheLinksNotTheirTargets) {
  makeStateDir();
  const auto target = fs::path(dir.path()) / "target";
  ksStorePlant(target, "precious");
  fs::create_symlink(target, intentPath());
  // The second link sits on a temporary name. Writing through it would overwrite the target before
  // any rename took place.
  fs::create_symlink(target, at("killswitch.nft.tmp"));
  save(ksStoreIntent());
  EXPECT_EQ(ksStoreFileText(target), "precious");
  EXPECT_FALSE(fs::is_symlink(intentPath()));
  EXPECT_EQ(load(), ksStoreIntent());
  // Clearing removes a link in place of a stored file, never its target.
  fs::remove(rulesPath());
  fs::create_symlink(target, rulesPath());
  clear();
  // symlink_status looks at the link itself, where a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rulesPath())));
  EXPECT_EQ(ksStoreFileText(target), "precious");
}

}  // namespace
}  // namespace qb::helper
