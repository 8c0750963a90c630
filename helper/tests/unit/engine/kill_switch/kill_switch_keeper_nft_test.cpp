// The keeper over the real nftables kill switch and the real intent files,
// with nft answered by a script: what a refused removal leaves behind.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "helper/engine/kill_switch/file_kill_switch_store.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qb::helper::testing;

// Wires the keeper to a firewall and a store that share one state directory. Only the command
// runner is faked, so the tests choose what nft answers while the files are real.
class KeeperNftTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 30s);
  }
  std::string intentPath() const { return dir.path() + "/state/killswitch-intent.json"; }

  qb::testing::TempDir dir{"qb-keeper-nft"};
  boost::asio::io_context io;
  LogCapture log;
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  std::shared_ptr<NftKillSwitch> nft = std::make_shared<NftKillSwitch>(
      runner, LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state"));
  // Renders with the real ruleset builder, so a save passes through the same nft text generation
  // as the rules demand.
  std::shared_ptr<FileKillSwitchStore> store = std::make_shared<FileKillSwitchStore>(
      intentPath(), dir.path() + "/state/killswitch.nft",
      [](const KillSwitchRules& r) { return buildNftRuleset(r.allowedIps, r.lane, r.tunnelInterface); });
  KillSwitchKeeper keeper{nft, store, log.log()};
};

TEST_F(KeeperNftTest, ARefusedDeleteKeepsTheIntentFileAndAMissingTableCountsAsRemoved) {
  KillSwitchKeeper::Hosts hosts;
  hosts["vpn.example.net"] = {"203.0.113.10"};
  // Storing the intent and setting the active flag directly skips engage, so the removal is the
  // first step that has to deal with the table.
  ASSERT_TRUE(run(keeper.saveIntent(KillSwitchRules{"vpn_vpn", {"203.0.113.10"}, std::nullopt}, hosts)));
  keeper.setActive();

  runner->on("nft", {"delete", "table"},
             FakeReply::fail(1, "Error: Could not process rule: Operation not permitted"));
  try {
    run(keeper.removeKillSwitch());
    ADD_FAILURE() << "a refused delete was taken as a removal";
  } catch (const KillSwitchException& e) {
    EXPECT_NE(std::string(e.what()).find("Operation not permitted"), std::string::npos) << e.what();
  }
  // A restart still finds the intent and blocks again.
  EXPECT_TRUE(fs::exists(intentPath()));
  // A separate store on the same path knows only what is on disk, as after a restart. The
  // temporary lives until run returns, so the coroutine can use it throughout.
  auto reloaded =
      run(FileKillSwitchStore(intentPath(), dir.path() + "/state/killswitch.nft", [](const KillSwitchRules&) {
            return std::string();
          }).load());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->hosts, hosts);
  // The failed removal changes no flag back: the block still counts as active and stored, and the
  // removal is remembered as pending.
  EXPECT_TRUE(keeper.active() && keeper.intentStored() && keeper.removalPending());

  // The exit code is 1 as before and only the message differs, so the text decides between a
  // refusal and a table that is already gone.
  runner->on("nft", {"delete", "table"},
             FakeReply::fail(1, "Error: Could not process rule: No such file or directory"));
  run(keeper.removeKillSwitch());
  EXPECT_FALSE(fs::exists(intentPath()));
  // Holds only if all three flags are down, including the pending removal left by the first
  // attempt.
  EXPECT_FALSE(keeper.active() || keeper.intentStored() || keeper.removalPending());
}

}  // namespace
}  // namespace qb::helper
