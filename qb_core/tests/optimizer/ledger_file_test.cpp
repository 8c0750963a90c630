/*
 * Exercises saving and loading of the experiment ledger through real files in a temporary
 * directory. A load reports both a ledger and whether the file was damaged, and a missing file
 * counts as empty, not damaged. A save goes through a temporary beside the target, named with
 * .tmp. The last test kills a writing child process at varied moments and expects the file to hold
 * one whole ledger or the other.
 */
#include "qb_core/optimizer/ledger_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "qb_core/testing/experiment_ledger_test_view.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

// The middle of a ledger day, half a day from either boundary. Being fixed, it also lets two
// samples built with the same arguments compare equal.
constexpr std::int64_t kLedgerFileNoon = 20'000 * kLedgerDayMs + kLedgerDayMs / 2;

// A ledger of `n` settled challengers, each `used` bytes down: large enough
// that a save takes a while.
ExperimentLedger ledgerFileSample(int n, std::int64_t used) {
  const std::string scope(32, 'a');
  ExperimentLedger l;
  for (int i = 0; i < n; ++i) {
    const std::string id = "c" + std::to_string(i);
    LedgerReserveOptions o;
    o.downloadBps = 8'000;
    o.uploadBps = 8'000;
    auto r = l.reserve(scope, "ctx" + std::to_string(i % 60), id, ExperimentKind::challenger, false,
                       LedgerClock{kLedgerFileNoon}, "e1:" + std::to_string(i), o);
    // A refused reservation ends the loop, so the ledger can hold fewer than n entries.
    if (!r.reservation) break;
    // The commit must go to the ledger that reserve returned, since that one holds the new
    // reservation.
    l = r.ledger.commit(id, used, 1);
  }
  return l;
}

TEST(LedgerFile, MissingFileIsEmptyAndAFaultyOneIsDamaged) {
  testing::TempDir dir("qb-ledger");
  const std::string path = dir.path() + "/ledger.json";
  const LedgerClock clock{kLedgerFileNoon};
  const LedgerRead none = loadLedgerFile(path, clock);
  EXPECT_FALSE(none.damaged);
  EXPECT_TRUE(none.ledger.entries().empty());

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(path) << R"({"schema":1,"entries":[{"id":"x"}]})";
  const LedgerRead bad = loadLedgerFile(path, clock);
  EXPECT_TRUE(bad.damaged);
  EXPECT_EQ(bad.ledger, testing::ExperimentLedgerTestView::damagedReplacement(clock));

  // The replacement written back reads as it is, and the file is private.
  saveLedgerFile(path, bad.ledger);
  const LedgerRead back = loadLedgerFile(path, clock);
  EXPECT_FALSE(back.damaged);
  EXPECT_EQ(back.ledger, bad.ledger);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(LedgerFile, ALinkPlantedAtTheTemporaryIsNotFollowed) {
  testing::TempDir dir("qb-ledger");
  const std::string path = dir.path() + "/ledger.json";
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  // The link occupies the name the save uses for its temporary. Writing through it would replace
  // the victim's text.
  std::filesystem::create_symlink(victim, path + ".tmp");
  saveLedgerFile(path, ledgerFileSample(2, 5));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(loadLedgerFile(path, LedgerClock{kLedgerFileNoon}).ledger, ledgerFileSample(2, 5));
}

TEST(LedgerFile, AWriterKilledMidSaveLeavesTheOldOrTheNewLedger) {
  testing::TempDir dir("qb-ledger");
  const std::string path = dir.path() + "/ledger.json";
  const ExperimentLedger older = ledgerFileSample(150, 11);
  const ExperimentLedger newer = ledgerFileSample(190, 22);
  // Both texts are serialized before any fork, so the child spends its time writing and the kill
  // is more likely to land inside a save.
  const std::string olderText = boost::json::serialize(older.toJson());
  const std::string newerText = boost::json::serialize(newer.toJson());
  saveLedgerFile(path, older);

  std::mt19937 draws(56);
  std::uniform_int_distribution<int> delayUs(0, 4'000);
  int sawNewer = 0;
  for (int round = 0; round < 16; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves alternately until killed; only the system calls of the writer.
      for (int i = 0;; ++i) {
        // An exception must not carry the child back into the test runner. _exit ends it at once,
        // and the parent's WIFSIGNALED check then reports the early stop.
        try {
          writeLedgerText(path, i % 2 == 0 ? newerText : olderText);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(draws)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child makes sure it is gone before the file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

    const LedgerRead read = loadLedgerFile(path, LedgerClock{kLedgerFileNoon});
    ASSERT_FALSE(read.damaged) << "round " << round;
    ASSERT_TRUE(read.ledger == older || read.ledger == newer) << "round " << round;
    // This is recorded, not asserted, because a kill may come before the first newer ledger is in
    // place.
    sawNewer += read.ledger == newer ? 1 : 0;
    // A temporary left by the kill does not stop the next save.
    saveLedgerFile(path, older);
  }
  RecordProperty("roundsEndingNewer", sawNewer);
}

}  // namespace
}  // namespace qb
