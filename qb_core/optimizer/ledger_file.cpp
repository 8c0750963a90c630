/*
 * Saves the experiment ledger as one JSON text and loads it back. Loading opens the path, makes
 * sure it is a regular file, reads it up to a byte limit and hands the text to
 * ExperimentLedger::fromJson. Failures on the way end in that same call, so the caller gets a
 * LedgerRead either way.
 */
#include "qb_core/optimizer/ledger_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <utility>

#include "qb_core/util/state_file.hpp"

namespace qb {
namespace {

// Closes the descriptor on every return path of the loader; a negative one from a failed open is
// left alone.
class LedgerFd {
 public:
  explicit LedgerFd(int fd) noexcept : _fd(fd) {}
  ~LedgerFd() {
    if (_fd >= 0) ::close(_fd);
  }
  LedgerFd(const LedgerFd&) = delete;
  LedgerFd& operator=(const LedgerFd&) = delete;
  int get() const noexcept { return _fd; }
  int release() noexcept { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

}  // namespace

void writeLedgerText(const std::string& path, std::string_view text) { writeStateFile(path, text); }

void saveLedgerFile(const std::string& path, const ExperimentLedger& ledger) {
  writeLedgerText(path, boost::json::serialize(ledger.toJson()));
}

LedgerRead loadLedgerFile(const std::string& path, const LedgerClock& clock) {
  // Never waits on the open: a FIFO or a device put at the path reads as a
  // damaged ledger.
  LedgerFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only ENOENT means there is no ledger yet. Other errors, such as ELOOP for a symbolic link
    // under O_NOFOLLOW, count as damage.
    if (errno == ENOENT) return ExperimentLedger::fromJson(std::monostate{}, clock);
    return ExperimentLedger::fromJson(std::string(), clock);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return ExperimentLedger::fromJson(std::string(), clock);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ExperimentLedger::fromJson(std::string(), clock);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file that grows during the read is still stopped.
    if (text.size() > kLedgerFileMaxBytes) return ExperimentLedger::fromJson(std::string(), clock);
  }
  return ExperimentLedger::fromJson(text, clock);
}

}  // namespace qb
