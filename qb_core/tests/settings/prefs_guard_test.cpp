/*
 * Checks how the preferences file is kept usable when it is damaged. repairPrefsFile() moves a
 * damaged file aside under a numbered, stamped name and restores the backup if that is healthy;
 * backupPrefsFile() renews the backup from a healthy file; forgetPrefsCopies() deletes the
 * companions at logout. openPrefsGuarded() joins them: repair, open, open again, then a second
 * repair and a third open if that repair helped, and memory as the last resort. The backup waits
 * for the first frame. A temporary folder and a manual clock make names and log lines predictable.
 */
#include "qb_core/settings/prefs_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing file also reads as an empty text, so absence has to be checked with fs::exists().
std::string guardFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are readable when the call returns.
void guardPut(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory is listed in no fixed order; sorting lets the tests compare exact lists.
std::vector<std::string> guardNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the place of the wait between two readings of a damaged file, so the tests do not sleep.
const PrefsPause kNoPause = [](std::chrono::milliseconds) {};

// The clock stands at 23:59:59 UTC on 31 January 2026, which is why every copy made here ends in
// 20260131T235959Z.
class PrefsGuard : public ::testing::Test {
 protected:
  // Stamps of damaged copies are UTC times of the move.
  rt::ManualClock::Scope manual{std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} +
                                std::chrono::hours{23} + std::chrono::minutes{59} + std::chrono::seconds{59}};
  testing::TempDir dir{"qb-prefs-guard"};
  testing::RecordingAppLog log;
  // Built from dir, which must stay declared above it: members are initialised in the order of
  // declaration.
  std::string file = dir.path() + "/preferences.json";
};

// The first problem found is the one reported: "\xff{}" is neither UTF-8 nor JSON, and the answer
// is "not-utf8". A healthy file gives no problem at all.
TEST(PrefsJsonProblem, FiveProblemsInOrder) {
  const struct {
    std::string bytes;
    std::optional<std::string_view> problem;
  } cases[] = {
      {"", "empty"},
      {"\xff{}", "not-utf8"},
      {"{\"a\":\"\xc0\xaf\"}", "not-utf8"},      // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", "not-utf8"},  // a surrogate
      {"{\"a\":1", "not-json"},
      {"\xef\xbb\xbf{}", "not-json"},  // a byte-order mark is no JSON
      {"[1,2]", "not-object"},
      {"\"text\"", "not-object"},
      {"{\"a\":1,\"b\":null}", "null-value"},
      {"{\"a\":{\"b\":null}}", std::nullopt},  // only top-level members count
      {"{}", std::nullopt},
      {" {\"server\":\"buc1\",\"n\":[\"\xc3\xa9\"]} ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prefsJsonProblem(c.bytes), c.problem) << c.bytes;
}

TEST_F(PrefsGuard, EmptyFileIsMovedAsideAndTheBackupRestored) {
  guardPut(file, "");
  guardPut(file + ".bak", "{\"killSwitch\":true}");
  // The backup's bytes become the file unchanged, and the damaged file is kept under its new name
  // instead of being deleted.
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::restoredBackup);
  EXPECT_EQ(guardFileText(file), "{\"killSwitch\":true}");
  EXPECT_TRUE(fs::exists(file + ".corrupt-0001-20260131T235959Z"));
  EXPECT_THAT(log.lines,
              ElementsAre("prefs: preferences.json damaged (empty), moved to "
                          "preferences.json.corrupt-0001-20260131T235959Z, restored last good backup"));
  // The store then opens with the backed-up values.
  auto store = FilePreferences::open(file);
  EXPECT_EQ(SafePrefs::boolOrNull(*store, "killSwitch"), true);
}

TEST_F(PrefsGuard, DamageWithoutAHealthyBackupStartsEmpty) {
  guardPut(file, "{\"a\":null}");
  guardPut(file + ".bak", "{\"a\":");  // a damaged backup is no good copy
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::movedAside);
  // Starting empty means that no file is left: FilePreferences opens an absent path as an empty
  // store.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(log.lines,
              ElementsAre(HasSubstr("damaged (null-value), moved to preferences.json.corrupt-0001-")));
  EXPECT_THAT(log.lines[0], ::testing::EndsWith(", starting with defaults"));
}

TEST_F(PrefsGuard, HealthyOrMissingFilesAreLeftAlone) {
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::none);
  guardPut(file, "{\"a\":1}");
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::none);
  // Damaged at the first reading, healthy when looked at again: a writer was
  // at work.
  guardPut(file, "{\"a\":");
  EXPECT_EQ(repairPrefsFile(file, log,
                            [&](std::chrono::milliseconds d) {
                              // Called between the two readings. Finishing the write in here lets
                              // the second reading find whole JSON, so nothing is moved.
                              EXPECT_EQ(d, std::chrono::milliseconds(200));
                              guardPut(file, "{\"a\":2}");
                            }),
            PrefsRepair::none);
  EXPECT_EQ(guardFileText(file), "{\"a\":2}");
  EXPECT_TRUE(log.lines.empty());
  // No copy and no backup either: looking at a healthy file leaves no trace in the folder.
  EXPECT_THAT(guardNames(dir.path()), ElementsAre("preferences.json"));
}

TEST_F(PrefsGuard, CopyNumbersGrowAndOnlyThreeStay) {
  for (const char* name : {".corrupt-0002-20250101T000000Z", ".corrupt-0003-20250101T000000Z",
                           ".corrupt-0004-20250101T000000Z", ".corrupt-x"}) {
    guardPut(file + name, "x");
  }
  guardPut(file, "[]");
  // The new copy takes the number after the highest one, 4 + 1, padded to 0005. Of the five copies
  // then present, the three with the highest numbers stay.
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::movedAside);
  // The copy without a number sorts as 0 and goes first, then 0002.
  EXPECT_THAT(guardNames(dir.path()), ElementsAre("preferences.json.corrupt-0003-20250101T000000Z",
                                                  "preferences.json.corrupt-0004-20250101T000000Z",
                                                  "preferences.json.corrupt-0005-20260131T235959Z"));
  // A number wider than four digits keeps its digits; a taken name is skipped.
  guardPut(file + ".corrupt-12345-x", "x");
  guardPut(file + ".corrupt-12346-20260131T235959Z", "x");
  guardPut(file, "1");
  // 12346 is the highest number on disk by now, so the next is 12347. The answer is the bare file
  // name, without its folder.
  EXPECT_EQ(prefs_detail::moveAside(file, log), "preferences.json.corrupt-12347-20260131T235959Z");
}

TEST_F(PrefsGuard, ABareFileNameFindsItsCopies) {
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before an expectation is checked.
  const auto before = fs::current_path();
  fs::current_path(dir.path());
  guardPut("p.json.corrupt-0007-x", "x");
  guardPut("p.json", "");
  // The path has no folder part, so the copies must be looked for in the current folder. Finding
  // 0007 there is what makes the new number 0008; a search that found nothing would start at 0001.
  const auto copy = prefs_detail::moveAside("p.json", log);
  fs::current_path(before);
  EXPECT_EQ(copy, "p.json.corrupt-0008-20260131T235959Z");
}

TEST_F(PrefsGuard, AnUnreadableFileIsLoggedByTypeAndLeftInPlace) {
  // A folder where the file should be cannot be read as one.
  fs::create_directories(file + "/inside");
  // A folder is left where it is and reported as no repair, while a FIFO in the same place is
  // moved aside as "not-regular".
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::none);
  // The log gives the type of the error only, without the path.
  EXPECT_THAT(log.lines, ElementsAre("prefs: pre-flight failed (FileSystemError)"));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(PrefsGuard, BackupIsTakenFromHealthyFilesOnlyAndNotRewrittenWhenEqual) {
  guardPut(file, "{\"a\":1}");
  backupPrefsFile(file, log);
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat((file + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A backup written again by way of a temporary file and a rename would have another inode
  // number, so an unchanged number shows that the second call wrote nothing.
  const ino_t inode = st.st_ino;
  backupPrefsFile(file, log);
  ASSERT_EQ(::stat((file + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);  // equal bytes: not written again
  guardPut(file, "{\"a\":");    // a store half-way through a write
  backupPrefsFile(file, log);
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"a\":1}");
  // Skipping a file that is damaged at the moment of the backup is normal and not logged.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(PrefsGuard, ABackupThatCannotBeWrittenKeepsTheLastGoodCopy) {
  guardPut(file + ".bak", "{\"good\":true}");
  guardPut(file, "{\"good\":false}");
  // The temporary name is a folder: the new copy cannot be made, and the old
  // one must survive that.
  fs::create_directories(file + ".bak.tmp/x");
  // The failure is logged and does not reach the caller; a missed backup must not disturb the
  // program.
  backupPrefsFile(file, log);
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"good\":true}");
  EXPECT_THAT(log.lines, ElementsAre("prefs: backup failed (FileSystemError)"));
}

TEST_F(PrefsGuard, LogoutForgetsEveryCopyButTheFile) {
  guardPut(file, "{}");
  // Five companions, matching the count in the log line. A ".corrupt-" with nothing after it
  // counts as one too.
  for (const char* name : {".bak", ".bak.tmp", ".tmp", ".corrupt-0001-x", ".corrupt-"})
    guardPut(file + name, "x");
  // Belongs to another file in the same folder and must stay.
  guardPut(dir.path() + "/other.json.bak", "x");
  forgetPrefsCopies(file, log);
  EXPECT_THAT(guardNames(dir.path()), ElementsAre("other.json.bak", "preferences.json"));
  EXPECT_THAT(log.lines, ElementsAre("prefs: logout removed 5 backup/corrupt copies"));
  log.lines.clear();
  // With nothing left to remove, the call stays silent.
  forgetPrefsCopies(file, log);
  EXPECT_TRUE(log.lines.empty());
  // The folder does not exist, so it cannot be listed: the error is logged by type and not thrown.
  forgetPrefsCopies(dir.path() + "/gone/preferences.json", log);
  EXPECT_THAT(log.lines, ElementsAre("prefs: copy cleanup failed (FileSystemError)"));
}

TEST_F(PrefsGuard, TemporariesOfEveryWriteAreForgottenToo) {
  guardPut(file, "{}");
  // Temporaries may carry a suffix of their own after a dot, both for the file and for its backup.
  for (const char* name : {".tmp.0123456789ab", ".bak.tmp.ba9876543210"}) guardPut(file + name, "x");
  // Without the dot after ".tmp" the name is no temporary of this file, so a plain prefix match
  // would delete too much.
  guardPut(file + ".tmpx", "x");  // not a companion
  forgetPrefsCopies(file, log);
  EXPECT_THAT(guardNames(dir.path()), ElementsAre("preferences.json", "preferences.json.tmpx"));
  EXPECT_THAT(log.lines, ElementsAre("prefs: logout removed 2 backup/corrupt copies"));
}

// A FIFO blocks a plain open for ever: a test that hangs is ended by the alarm.
class PrefsGuardNeverHangs : public PrefsGuard {
 protected:
  // The default action of SIGALRM ends the whole test process, so after a hang the tests that
  // follow do not run.
  void SetUp() override { ::alarm(10); }
  // Cancels the pending alarm, which would otherwise strike in a later test.
  void TearDown() override { ::alarm(0); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
  // Looks at the path itself without opening it or following a link, so it cannot block.
  static bool isFifo(const std::string& path) { return fs::is_fifo(fs::symlink_status(path)); }
};

TEST_F(PrefsGuardNeverHangs, AFifoInPlaceOfTheFileIsMovedAside) {
  makeFifo(file);
  std::function<void()> firstFrame;
  PrefsGuardHooks hooks;
  // Keeps the backup task instead of running it, so the test decides when the first frame has
  // passed.
  hooks.afterFirstFrame = [&](std::function<void()> task) { firstFrame = std::move(task); };
  // Reaching the fallback to memory would mean that the file store did not open.
  hooks.useMemoryStore = [] { FAIL() << "the file store opens"; };
  const auto started = std::chrono::steady_clock::now();
  auto store = openPrefsGuarded(file, hooks, log);
  // No pause hook is set here, so the limit of one second also covers any real wait during the
  // repair.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_THAT(log.lines,
              ElementsAre("prefs: preferences.json damaged (not-regular), moved to "
                          "preferences.json.corrupt-0001-20260131T235959Z, starting with defaults"));
  // The FIFO itself received the new name; nothing was read from it.
  EXPECT_TRUE(isFifo(file + ".corrupt-0001-20260131T235959Z"));
  store->set("a", true);
  EXPECT_EQ(guardFileText(file), "{\"a\":true}");
  ASSERT_TRUE(firstFrame);
  firstFrame();
  // No file existed when the store was opened. The backup has content because the task reads the
  // file when it runs, after the change above.
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"a\":true}");
}

TEST_F(PrefsGuardNeverHangs, AFifoAsTheBackupIsNoGoodCopyAndIsReplaced) {
  makeFifo(file + ".bak");
  guardPut(file, "{\"a\":");
  const auto started = std::chrono::steady_clock::now();
  // The unreadable backup gets a log line of its own ahead of the repair's line, and the file is
  // then treated as having no backup.
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::movedAside);
  EXPECT_THAT(log.lines,
              ElementsAre("prefs: preferences.json.bak unreadable (NotRegularFile)",
                          HasSubstr("damaged (not-json), moved to preferences.json.corrupt-0001-")));
  EXPECT_THAT(log.lines[1], ::testing::EndsWith(", starting with defaults"));
  log.lines.clear();
  // The first-frame backup counts it as different and puts a copy in its place.
  guardPut(file, "{\"a\":1}");
  backupPrefsFile(file, log);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // An ordinary file now has the backup's name, so later comparisons can read it.
  EXPECT_FALSE(isFifo(file + ".bak"));
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"a\":1}");
  EXPECT_THAT(log.lines, ElementsAre("prefs: preferences.json.bak unreadable (NotRegularFile)"));
}

TEST_F(PrefsGuard, AFilePastTheCapIsDamagedAndAnOversizedBackupIsNoGoodCopy) {
  auto oversized = [](const std::string& path) {
    guardPut(path, "{}");
    // Grows the file by zero bytes to one byte past the cap. The content is then no valid JSON
    // either, but "too-large" is the problem reported.
    fs::resize_file(path, FilePreferences::kMaxFileBytes + 1);
  };
  oversized(file);
  oversized(file + ".bak");
  EXPECT_EQ(repairPrefsFile(file, log, kNoPause), PrefsRepair::movedAside);
  EXPECT_THAT(log.lines,
              ElementsAre("prefs: preferences.json.bak unreadable (FileTooLarge)",
                          HasSubstr("damaged (too-large), moved to preferences.json.corrupt-0001-")));
  // The store then opens on the file and saves again; the backup is renewed.
  oversized(file);
  log.lines.clear();
  PrefsGuardHooks hooks;
  std::function<void()> firstFrame;
  hooks.afterFirstFrame = [&](std::function<void()> task) { firstFrame = std::move(task); };
  hooks.useMemoryStore = [] { FAIL() << "the file store opens"; };
  hooks.pause = kNoPause;
  // The file and its backup are both too large at this point, so the store starts empty and the
  // first change creates a new file.
  auto store = openPrefsGuarded(file, hooks, log);
  store->set("a", std::int64_t{1});
  EXPECT_EQ(guardFileText(file), "{\"a\":1}");
  ASSERT_TRUE(firstFrame);
  firstFrame();
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"a\":1}");
}

TEST_F(PrefsGuard, OpenRepairsThenLoadsAndBacksUpAfterTheFirstFrame) {
  guardPut(file, "not json");
  guardPut(file + ".bak", "{\"server\":\"buc2\"}");
  std::function<void()> firstFrame;
  PrefsGuardHooks hooks;
  hooks.afterFirstFrame = [&](std::function<void()> task) { firstFrame = std::move(task); };
  hooks.useMemoryStore = [] { FAIL() << "the file opens"; };
  hooks.pause = kNoPause;
  // Repair comes before loading, so the store already sees the restored backup and not an empty
  // set.
  auto store = openPrefsGuarded(file, hooks, log);
  EXPECT_EQ(SafePrefs::stringOrNull(*store, "server"), "buc2");
  ASSERT_TRUE(firstFrame);
  // Changed between opening and the first frame: the backup must hold buc1, the file's content
  // when the task runs, and not the buc2 that was loaded.
  store->set("server", std::string("buc1"));
  firstFrame();
  EXPECT_EQ(guardFileText(file + ".bak"), "{\"server\":\"buc1\"}");
}

TEST_F(PrefsGuard, AStoreThatNeverOpensFallsBackToMemoryOnce) {
  int opens = 0, memory = 0;
  PrefsGuardHooks hooks;
  // Replaces the real opening of the file. The message carries a path, so the log lines below
  // would show it if the text were logged.
  hooks.open = [&]() -> std::shared_ptr<Preferences> {
    ++opens;
    throw std::system_error(EACCES, std::generic_category(), "/home/secret/path");
  };
  hooks.useMemoryStore = [&] { ++memory; };
  // A store in memory has no file behind it, so no backup may be scheduled.
  hooks.afterFirstFrame = [](std::function<void()>) { FAIL() << "no backup of a store in memory"; };
  hooks.pause = kNoPause;
  guardPut(file, "{}");
  auto store = openPrefsGuarded(file, hooks, log);
  ASSERT_TRUE(store);
  EXPECT_EQ(opens, 2);  // the file is healthy: no repair, no third try
  EXPECT_EQ(memory, 1);
  // Only the type is named, never the message with its path.
  EXPECT_THAT(log.lines, ElementsAre("prefs: load failed (FileSystemError)",
                                     "prefs: load retry failed (FileSystemError)",
                                     "prefs: using in-memory settings for this run"));
  store->set("a", true);
  EXPECT_EQ(guardFileText(file), "{}");  // nothing of this run reaches the disk
}

TEST_F(PrefsGuard, ADamagedFileTheStoreCannotReadIsRepairedBeforeTheThirdTry) {
  // The first repair finds the file healthy; it is damaged by the time the
  // store reads it; the second repair moves it aside.
  guardPut(file, "{}");
  int opens = 0;
  PrefsGuardHooks hooks;
  hooks.pause = kNoPause;
  // Damages the file only on the first call, after the first repair has passed it. Tries one and
  // two both read "{" and fail; the second repair then moves the file away.
  hooks.open = [&]() -> std::shared_ptr<Preferences> {
    if (++opens == 1) guardPut(file, "{");
    return FilePreferences::open(file);
  };
  auto store = openPrefsGuarded(file, hooks, log);
  // The third try opens an absent path, which gives the empty store checked at the end.
  EXPECT_EQ(opens, 3);
  EXPECT_THAT(log.lines,
              ElementsAre("prefs: load failed (FormatError)", "prefs: load retry failed (FormatError)",
                          HasSubstr("damaged (not-json)")));
  EXPECT_TRUE(store->keys().empty());
}

TEST_F(PrefsGuard, WithoutAFileOnlyTheTwoLoadsAndTheFallbackRemain) {
  int memory = 0;
  PrefsGuardHooks hooks;
  hooks.useMemoryStore = [&] { ++memory; };
  hooks.afterFirstFrame = [](std::function<void()>) { FAIL() << "no file, no backup"; };
  // Without a path there is nothing to repair: both loads fail with the file system error, and the
  // fallback to memory is announced once.
  auto store = openPrefsGuarded(std::nullopt, hooks, log);
  ASSERT_TRUE(store);
  EXPECT_EQ(memory, 1);
  EXPECT_THAT(log.lines, ElementsAre("prefs: load failed (FileSystemError)",
                                     "prefs: load retry failed (FileSystemError)",
                                     "prefs: using in-memory settings for this run"));
}

TEST(DesktopPrefsFile, FollowsTheDataHome) {
  // The inner function holds its own copy of the map, so the pointers it returns stay valid for as
  // long as that function exists.
  auto envOf = [](std::map<std::string, std::string> env) {
    return [env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(desktopPrefsFile(envOf({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})),
            "/d/quillbarrow/preferences.json");
  // An empty XDG_DATA_HOME, and a relative one such as "rel" below, count as unset, and the path
  // is built from HOME.
  EXPECT_EQ(desktopPrefsFile(envOf({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})),
            "/h/.local/share/quillbarrow/preferences.json");
  EXPECT_EQ(desktopPrefsFile(envOf({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/quillbarrow/preferences.json");
  // With neither variable set there is no path, the same std::nullopt that openPrefsGuarded()
  // accepts in place of a file.
  EXPECT_EQ(desktopPrefsFile(envOf({})), std::nullopt);
}

}  // namespace
}  // namespace qb
