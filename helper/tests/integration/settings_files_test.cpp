// The client's preferences file under a crash and a read-only folder: a
// writer killed at any point of a save leaves the old file or the new one,
// and a folder that cannot be written gives a clear error and loses nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/settings/endpoint_memory_store.hpp"
#include "qb_core/settings/prefs_guard.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace ht = qb::helper::testing;

// Version n of the file: a counter and a payload whose every byte tells the
// version, long enough that a save takes many writes.
PrefsBatch crashVersion(std::int64_t n) {
  PrefsBatch b;
  b.set("version", n).set("payload", std::string(256 * 1024, static_cast<char>('a' + n % 26)));
  return b;
}

// The version the file holds, or a failure when it is torn or mixed.
std::int64_t crashVersionOnDisk(const std::string& path) {
  const auto bytes = readFileBytes(path, 1 << 20);
  if (!bytes) return 0;
  EXPECT_EQ(prefsJsonProblem(*bytes), std::nullopt) << "a torn file of " << bytes->size() << " bytes";
  auto prefs = FilePreferences::open(path);
  const auto version = SafePrefs::intOrNull(*prefs, "version");
  const auto payload = SafePrefs::stringOrNull(*prefs, "payload");
  if (!version || !payload) {
    ADD_FAILURE() << "a file without its version";
    return -1;
  }
  EXPECT_EQ(*payload, std::string(256 * 1024, static_cast<char>('a' + *version % 26)));
  return *version;
}

TEST(SettingsFileCrash, AWriterKilledAtRandomPointsLeavesTheOldOrTheNewFile) {
  testing::TempDir dir("qb-prefs-crash");
  const std::string path = dir.path() + "/preferences.json";
  std::mt19937 random(20260131);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int keptOld = 0, tookNew = 0;
  std::int64_t onDisk = 0;
  for (int round = 0; round < 200; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: saves the next versions back to back and tells each
      // completed one.
      ::close(acks[0]);
      try {
        auto prefs = FilePreferences::open(path);
        std::int64_t next = SafePrefs::intOrNull(*prefs, "version").value_or(0);
        for (;;) {
          prefs->apply(crashVersion(++next));
          if (::write(acks[1], &next, sizeof next) != sizeof next) ::_exit(3);
        }
      } catch (...) {
        ::_exit(2);
      }
    }
    ::close(acks[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::int64_t acked = onDisk, n = 0;
    while (::read(acks[0], &n, sizeof n) == sizeof n) acked = n;
    ::close(acks[0]);
    const std::int64_t found = crashVersionOnDisk(path);
    // Every acknowledged save is there; the save cut short is there whole or
    // not at all.
    ASSERT_TRUE(found == acked || found == acked + 1)
        << "round " << round << ": found " << found << ", acked " << acked;
    (found == acked ? keptOld : tookNew) += 1;
    onDisk = found;
  }
  std::printf(
      "crash rounds: %d kept the last acknowledged file, %d found the one being saved; last version %lld\n",
      keptOld, tookNew, static_cast<long long>(onDisk));
  // How the kills fell (before a save's rename, or after it but before its
  // acknowledgement) depends on the disk; every round was checked above.
  EXPECT_EQ(keptOld + tookNew, 200);
}

TEST(SettingsFileReadOnly, AFolderThatCannotBeWrittenGivesAClearErrorAndLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testing::TempDir dir("qb-prefs-ro");
  const std::string path = dir.path() + "/preferences.json";
  const std::string damaged = dir.path() + "/other.json";
  {
    SettingsStore store(FilePreferences::open(path), path);
    AppSettings saved;
    saved.server = ServerChoice::buc1;
    saved.killSwitch = true;
    store.save(saved);
    std::ofstream(damaged) << "{\"a\":";
    std::ofstream(damaged + ".bak") << "{\"a\":1}";
  }
  const std::string before = *readFileBytes(path, 1 << 20);
  const auto end = ht::runInChild(
      [&] {
        ht::privateMounts();
        // The folder read-only, in this child's mounts only.
        if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          throw std::runtime_error("read-only bind mount failed");
        }
        testing::RecordingAppLog log;
        SettingsStore store(FilePreferences::open(path), path, &log);
        const AppSettings old = store.load();
        EXPECT_EQ(old.server, ServerChoice::buc1);
        try {
          store.save(old.copyWith({.server = ServerChoice::buc2, .autoConnect = true}));
          ADD_FAILURE() << "the save did not fail";
        } catch (const PrefsWriteError& e) {
          EXPECT_EQ(e.code(), std::errc::read_only_file_system);
          EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot save the preferences"));
          EXPECT_THAT(e.what(), ::testing::HasSubstr("Read-only file system"));
        }
        // The change is in force for the run; the file keeps the old set.
        EXPECT_EQ(store.load(), old.copyWith({.server = ServerChoice::buc2, .autoConnect = true}));
        EXPECT_EQ(*readFileBytes(path, 1 << 20), before);

        // The small stores' writes fail the same way.
        boost::asio::io_context io;
        EndpointMemoryStore memory(store.prefsHandle(), io.get_executor(), [] { return std::nullopt; });
        memory.memory().recordDirectRaceFailed("n1");
        EXPECT_THROW(memory.flush(), PrefsWriteError);

        // The guard cannot move a damaged file aside: it stays, and the run
        // goes on in memory.
        EXPECT_EQ(repairPrefsFile(damaged, log, [](auto) {}), PrefsRepair::none);
        EXPECT_THAT(log.lines,
                    ::testing::ElementsAre("prefs: could not move other.json aside (FileSystemError)"));
        log.lines.clear();
        PrefsGuardHooks hooks;
        hooks.pause = [](auto) {};
        auto fallback = openPrefsGuarded(damaged, hooks, log);
        EXPECT_EQ(log.lines.back(), "prefs: using in-memory settings for this run");
        EXPECT_TRUE(fallback->keys().empty());
        log.lines.clear();
        // Nor can it refresh the last good copy; the file stays as it was.
        backupPrefsFile(path, log);
        EXPECT_THAT(log.lines, ::testing::ElementsAre("prefs: backup failed (FileSystemError)"));
        EXPECT_EQ(*readFileBytes(damaged, 1 << 20), "{\"a\":");
      },
      std::chrono::seconds(20));
  ht::expectChildPassed(end);
  EXPECT_EQ(*readFileBytes(path, 1 << 20), before);
}

}  // namespace
}  // namespace qb
