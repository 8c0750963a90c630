#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "helper/engine/kill_switch/file_kill_switch_store.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

KillSwitchIntent liftRecordIntent() {
  KillSwitchIntent intent;
  intent.rules = KillSwitchRules{"vpn_vpn", {"198.51.100.7"}, std::nullopt};
  return intent;
}

// A state folder that cannot be written: the clear's marker and the intent's
// removal both fail (a non-empty folder where a file should go cannot be
// unlinked, even by root).
class KillSwitchLiftRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the record counts only as root's";
  }
  KillSwitchLiftRecordTest() {
    fs::create_directories(state);
    fs::create_directories(runDir);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 10s);
  }
  void jam() {
    fs::create_directories(state / "killswitch-clear-pending.tmp" / "x");
    fs::create_directories(state / "killswitch-intent.json.tmp" / "x");
  }
  void unjam() {
    fs::remove_all(state / "killswitch-clear-pending.tmp");
    fs::remove_all(state / "killswitch-intent.json.tmp");
  }

  qb::testing::TempDir dir{"qb-ks-lift"};
  fs::path state = fs::path(dir.path()) / "state";
  fs::path runDir = fs::path(dir.path()) / "run";
  fs::path lifted = runDir / "killswitch-lifted";
  boost::asio::io_context io;
  FileKillSwitchStore store{(state / "killswitch-intent.json").string(), (state / "killswitch.nft").string(),
                            [](const KillSwitchRules&) { return std::string("table\n"); }, lifted.string()};
};

TEST_F(KillSwitchLiftRecordTest, ALiftThatCannotClearTheIntentIsHonouredAtTheNextStart) {
  run(store.save(liftRecordIntent()));
  jam();
  EXPECT_THROW(run(store.clear()), std::exception);
  EXPECT_FALSE(fs::exists(state / "killswitch-clear-pending"));
  ASSERT_TRUE(fs::exists(lifted));
  // What stays in the state folder (here: put back) does not block again.
  std::ofstream(state / "killswitch-intent.json")
      << R"({"version":1,"tunnelInterface":"vpn_vpn","allowedIps":["198.51.100.7"]})";
  EXPECT_EQ(run(store.load()), std::nullopt);
  // Still jammed: the record stays until what it stands for is gone.
  EXPECT_TRUE(fs::exists(lifted));
  unjam();
  EXPECT_EQ(run(store.load()), std::nullopt);
  EXPECT_FALSE(fs::exists(state / "killswitch-intent.json"));
  EXPECT_FALSE(fs::exists(lifted));
}

TEST_F(KillSwitchLiftRecordTest, ANewIntentOutranksAnOldLiftAndForgedRecordsCountForNothing) {
  std::ofstream(lifted) << "lifted\n";
  run(store.save(liftRecordIntent()));
  EXPECT_FALSE(fs::exists(lifted));
  EXPECT_EQ(run(store.load()), liftRecordIntent());

  // A link, or a file someone else owns, is no record of the helper's.
  fs::create_symlink("/etc/hostname", lifted);
  EXPECT_EQ(run(store.load()), liftRecordIntent());
  fs::remove(lifted);
  std::ofstream(lifted) << "lifted\n";
  ASSERT_EQ(::chown(lifted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(run(store.load()), liftRecordIntent());
}

}  // namespace
}  // namespace qb::helper
