/*
 * Checks which log files ClientLogPruner deletes and when, using real files in a temporary
 * directory with modification times set by hand. One test calls the static pass with a fixed "now"
 * and looks at what survives. The other starts a pruner on an io_context under a manual clock and
 * follows its passes through captured log lines. File ages count back from one fixed instant, so
 * the result does not depend on the day the tests run.
 */
#include "helper/support/client_log_pruner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;

const auto kPrunerNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// The write comes before the backdating, because writing would set the modification time to the
// real present again.
fs::path prunerFile(const fs::path& dir, const std::string& name,
                    std::chrono::system_clock::time_point mtime) {
  const fs::path p = dir / name;
  std::ofstream(p) << "line\n";
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  return p;
}

TEST(ClientLogPruner, DeletesOnlyOldLogFilesInTheDirectory) {
  qb::testing::TempDir tmp("qb-pruner");
  const fs::path dir = fs::path(tmp.path()) / "client_log";
  const fs::path outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  const auto old = prunerFile(dir, "client_20260101.log", kPrunerNow - 15 * 24h);
  const auto upper = prunerFile(dir, "CLIENT_20260102.LOG", kPrunerNow - 15 * 24h);
  const auto recent = prunerFile(dir, "client_20260110.log", kPrunerNow - 13 * 24h);
  // Exactly 14 days old, so the limit is exclusive: this file stays while the 15-day ones go.
  const auto atCutOff = prunerFile(dir, "client_edge.log", kPrunerNow - 14 * 24h);
  const auto other = prunerFile(dir, "client_20260101.txt", kPrunerNow - 30 * 24h);
  const auto target = prunerFile(outside, "victim.log", kPrunerNow - 30 * 24h);
  // The target is 30 days old, so an age read through the link would qualify; both link and target
  // must stay.
  fs::create_symlink(target, dir / "link.log");
  fs::create_directories(dir / "sub.log");
  // The directory's own name ends in .log, and the old file inside shows that a pass does not
  // descend.
  prunerFile(dir / "sub.log", "deep.log", kPrunerNow - 30 * 24h);

  EXPECT_EQ(ClientLogPruner::pruneClientLogs(dir, kPrunerNow), 2);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(upper));
  for (const auto& kept : {recent, atCutOff, other, target, dir / "sub.log" / "deep.log"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
  EXPECT_EQ(ClientLogPruner::pruneClientLogs(dir, kPrunerNow), 0);
  EXPECT_EQ(ClientLogPruner::pruneClientLogs(dir / "missing", kPrunerNow), 0);
  EXPECT_EQ(ClientLogPruner::pruneClientLogs(old, kPrunerNow), 0);  // not a directory
}

TEST(ClientLogPruner, PrunesAtStartThenDailyAndLogsOnlyWhenItDeleted) {
  const auto start = kPrunerNow;
  rt::ManualClock::Scope clock(start);
  boost::asio::io_context io;
  qb::testing::TempDir tmp("qb-pruner");
  const fs::path dir = tmp.path();
  prunerFile(dir, "a.log", start - 15 * 24h);
  prunerFile(dir, "b.log", start - 20 * 24h);
  prunerFile(dir, "c.log", start - 13 * 24h - 12h);  // old enough on the next day
  prunerFile(dir, "d.log", start - 1h);

  LogCapture capture;
  ClientLogPruner pruner(io.get_executor(), dir, capture.log());
  pruner.start();
  EXPECT_EQ(capture.texts(LogLevel::info),
            std::vector<std::string>{"deleted 2 vpnclient log file(s) older than 14 days"});
  EXPECT_TRUE(pruner.running());
  pruner.start();  // one more pass now, no second timer
  EXPECT_EQ(capture.lines().size(), 1u);

  qb::testing::advance(io, 23h);
  // By now c.log is 14 days and 11 hours old, yet it stays until the daily pass comes round.
  EXPECT_TRUE(fs::exists(dir / "c.log"));
  qb::testing::advance(io, 1h + 1s);
  EXPECT_FALSE(fs::exists(dir / "c.log"));
  EXPECT_EQ(capture.texts(LogLevel::info).size(), 2u);
  EXPECT_EQ(capture.texts(LogLevel::info).back(), "deleted 1 vpnclient log file(s) older than 14 days");

  // Nothing to delete: nothing logged.
  qb::testing::advance(io, 24h);
  EXPECT_EQ(capture.lines().size(), 2u);

  // Stopped: no more passes.
  pruner.stop();
  EXPECT_FALSE(pruner.running());
  // This makes d.log more than 17 days old, so its survival shows that the timer is gone.
  qb::testing::advance(io, 15 * 24h);
  EXPECT_TRUE(fs::exists(dir / "d.log"));
  // A start after a stop runs its pass at once, without the loop being driven.
  pruner.start();
  EXPECT_FALSE(fs::exists(dir / "d.log"));
}

}  // namespace
}  // namespace qb::helper
