#include "qb_core/optimizer/ledger_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

namespace qb {
namespace {

[[noreturn]] void ledgerFileFail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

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

std::string ledgerFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void writeLedgerTemporary(const std::string& path, std::string_view content) {
  // A planted link is removed, not followed; one planted again before the
  // open makes the exclusive create fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ledgerFileFail(errno, "cannot remove", path);
  LedgerFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) ledgerFileFail(errno, "cannot create", path);
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd.release());
    ::unlink(path.c_str());
    ledgerFileFail(saved, what, path);
  };
  if (::fchmod(fd.get(), 0600) != 0) fail("cannot set the mode of");
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  if (::close(fd.release()) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    ledgerFileFail(saved, "cannot close", path);
  }
}

}  // namespace

void writeLedgerText(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  writeLedgerTemporary(temporary, text);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    ledgerFileFail(saved, "cannot rename " + temporary + " to", path);
  }
  const std::string folder = ledgerFolderOf(path);
  LedgerFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) ledgerFileFail(errno, "cannot open the folder", folder);
  if (::fsync(dir.get()) != 0) ledgerFileFail(errno, "cannot sync the folder", folder);
}

void saveLedgerFile(const std::string& path, const ExperimentLedger& ledger) {
  writeLedgerText(path, boost::json::serialize(ledger.toJson()));
}

LedgerRead loadLedgerFile(const std::string& path, const LedgerClock& clock) {
  LedgerFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ExperimentLedger::fromJson(std::monostate{}, clock);
    return ExperimentLedger::fromJson(std::string(), clock);
  }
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
    if (text.size() > kLedgerFileMaxBytes) return ExperimentLedger::fromJson(std::string(), clock);
  }
  return ExperimentLedger::fromJson(text, clock);
}

}  // namespace qb
