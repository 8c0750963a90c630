/*
 * Runs a deletion pass over one directory and re-arms itself through a loop timer. The state sits
 * in a shared Core: start() does a pass and arms the timer, each tick does the next pass and arms
 * again, and stop() marks the Core so that a tick already queued returns without work. The listing
 * comes from plainFilesIn, which the log reader uses too, so a change to what counts as a plain
 * file there affects both.
 */
#include "helper/support/client_log_pruner.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "helper/support/diag_logs_service.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

// 14 times 86400 seconds. The log text takes its number of days from kKeepDays instead, so change
// the two together.
constexpr std::chrono::seconds kPrunerCutOff{1209600};

// The file's own modification time (a link is not followed); none when it
// cannot be read.
std::optional<std::chrono::system_clock::time_point> prunerMtimeOf(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a file swapped for a link since the listing fails S_ISREG.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

struct ClientLogPruner::Core {
  Core(boost::asio::any_io_executor executor, fs::path dir, Log l, std::chrono::nanoseconds every)
      : timer(std::move(executor)), directory(std::move(dir)), log(std::move(l)), interval(every) {}

  rt::Timer timer;
  fs::path directory;
  Log log;
  std::chrono::nanoseconds interval;
  bool ticking = false;
  // Counts starts and stops, so that a tick armed before a stop does nothing.
  std::uint64_t generation = 0;

  void pass() {
    const int deleted = pruneClientLogs(directory, rt::Clock::wallNow());
    if (deleted > 0)
      log.info("deleted " + std::to_string(deleted) + " vpnclient log file(s) older than " +
               std::to_string(kKeepDays) + " days");
  }

  static void arm(const std::shared_ptr<Core>& core) {
    core->timer.expires_after(core->interval);
    // The timer inside the Core holds this handler; a shared pointer here would keep the Core
    // alive through itself.
    std::weak_ptr<Core> weak = core;
    const std::uint64_t generation = core->generation;
    core->timer.async_wait([weak, generation](const boost::system::error_code& ec) {
      auto self = weak.lock();
      // Start, stop, start makes the generation 1, 2, 3: a tick armed at 1 finds ticking true
      // again, yet 1 is not 3, so only the newer chain goes on.
      if (!self || ec || !self->ticking || self->generation != generation) return;
      self->pass();
      arm(self);
    });
  }
};

ClientLogPruner::ClientLogPruner(boost::asio::any_io_executor executor, fs::path directory, Log log,
                                 std::chrono::nanoseconds interval)
    : _core(std::make_shared<Core>(std::move(executor), std::move(directory), std::move(log), interval)) {}

ClientLogPruner::~ClientLogPruner() { stop(); }

void ClientLogPruner::start() {
  // Comes before the check, so a second start() prunes again without arming a second chain.
  _core->pass();
  if (_core->ticking) return;
  _core->ticking = true;
  _core->generation += 1;
  Core::arm(_core);
}

void ClientLogPruner::stop() {
  if (!_core->ticking) return;
  _core->ticking = false;
  _core->generation += 1;
  _core->timer.cancel();
}

bool ClientLogPruner::running() const noexcept { return _core->ticking; }

int ClientLogPruner::pruneClientLogs(const fs::path& directory, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec) || ec) return 0;
  std::vector<fs::path> files;
  try {
    files = plainFilesIn(directory);
  } catch (const std::exception&) {
    return 0;
  }
  const auto cutOff = now - kPrunerCutOff;
  int deleted = 0;
  for (const auto& path : files) {
    if (!lowerAscii(path.string()).ends_with(".log")) continue;
    const auto mtime = prunerMtimeOf(path);
    // A file exactly at the cut-off stays.
    if (!mtime || *mtime >= cutOff) continue;
    std::error_code removeError;
    // fs::remove gives false without an error when the file is already gone, so that one is not
    // counted.
    if (fs::remove(path, removeError) && !removeError) ++deleted;
  }
  return deleted;
}

}  // namespace qb::helper
