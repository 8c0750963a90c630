#include "app/log/app_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "app/log/log_scrub.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

namespace {

// A folder taken from the environment: set, not empty and absolute.
std::optional<std::string> usableFolder(const GetenvFn& getenvFn, const char* name) {
  const char* value = getenvFn(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Creates each missing folder of the path (owner only); an existing one is
// left as it is.
bool makeFolders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The log's own file, opened without waiting and without following a link:
// a FIFO or a device put at the path is refused after the open, which
// returns at once for them too. -1 with errno set when it is refused.
int openLog(const std::string& path, int extra) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> appLogPath(const GetenvFn& getenvFn) {
  if (auto state = usableFolder(getenvFn, "XDG_STATE_HOME")) return *state + "/quillbarrow/app.log";
  if (auto home = usableFolder(getenvFn, "HOME")) return *home + "/.local/state/quillbarrow/app.log";
  return std::nullopt;
}

std::string appLogLine(MicrosTime time, std::string_view text) {
  auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  std::string line = formatIsoUtc(millis);
  auto micros = (time - millis).count();
  if (micros != 0 && !line.empty() && line.back() == 'Z') {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(micros));
    line.insert(line.size() - 1, digits);
  }
  line += ' ';
  line.append(text);
  line += '\n';
  return line;
}

FileAppLog::FileAppLog(Options options) : _options(std::move(options)) {
  if (!_options.now)
    _options.now = [] {
      return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    };
  _consoleOut = _options.console;
  _consoleStdout = !_options.console;
}

FileAppLog::~FileAppLog() {
  if (_fd >= 0) ::close(_fd);
}

void FileAppLog::init(const std::optional<std::string>& path) {
  std::lock_guard lock(_mutex);
  _path.reset();
  _closeLocked();
  _size = 0;
  if (!path) return;
  auto slash = path->rfind('/');
  if (slash == std::string::npos || slash == 0 || !makeFolders(path->substr(0, slash))) return;
  int fd = openLog(*path, O_APPEND);
  if (fd < 0) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        _console("app log: refused a symbolic link, console only");
      else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        _console("app log: not a regular file of this user, console only");
    }
    return;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && (st.st_mode & 07777) != 0600) ok = ::fchmod(fd, 0600) == 0;
  if (!ok) {
    ::close(fd);
    _console("app log: not a regular file of this user, console only");
    return;
  }
  _fd = fd;
  _path = *path;
  _size = static_cast<std::uint64_t>(st.st_size);
  if (_size >= kMaxBytes) _rotateLocked();
}

std::optional<std::string> FileAppLog::path() const {
  std::lock_guard lock(_mutex);
  return _path;
}

void FileAppLog::write(std::string_view text) {
  try {
    std::lock_guard lock(_mutex);
    _flushLocked();
    _entryLocked(text);
  } catch (...) {  // never throws to its callers
  }
}

void FileAppLog::flushRepeats() {
  try {
    std::lock_guard lock(_mutex);
    _flushLocked();
  } catch (...) {
  }
}

void FileAppLog::writeError(std::string_view tag, std::string_view error, std::string_view stack) {
  try {
    std::string scrubbedError = scrubLogText(error);
    std::lock_guard lock(_mutex);
    if (_lastError == scrubbedError) {
      ++_repeats;
      return;
    }
    std::string text = std::string(tag) + ": " + scrubbedError + "\n" + scrubLogText(stack);
    _lastError = std::move(scrubbedError);
    _flushLocked();
    _entryLocked(text);
  } catch (...) {
  }
}

void FileAppLog::_flushLocked() {
  if (_repeats == 0) return;
  std::string text = "previous error repeated " + std::to_string(_repeats) + " more times";
  _repeats = 0;
  _entryLocked(text);
}

void FileAppLog::_console(std::string_view text) {
  if (_consoleStdout) {
    // Straight to stdio's standard output (a stream object would start the
    // C++ library's whole stream machinery for these few lines); one write
    // of the line and a flush, each line whole. A reader that went away
    // ends the console as below.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      _consoleStdout = false;
    return;
  }
  if (!_consoleOut) return;
  *_consoleOut << text << '\n';
  _consoleOut->flush();
  // A reader that went away (a closed pipe, a terminal gone) ends the
  // console for the run; the file still gets every entry.
  if (!*_consoleOut) _consoleOut = nullptr;
}

void FileAppLog::_entryLocked(std::string_view text) {
  _console(text);
  if (!_path) return;
  std::string line = appLogLine(_options.now(), text);
  if (_size > 0 && _size + line.size() > kMaxBytes) _rotateLocked();
  if (_append(line)) _size += line.size();
}

void FileAppLog::_closeLocked() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

bool FileAppLog::_append(const std::string& bytes) {
  // The one descriptor stays; only a log that was deleted under it (no name
  // left) is opened again at the path, with the same checks as at start.
  struct stat st {};
  if (_fd >= 0 && (::fstat(_fd, &st) != 0 || st.st_nlink == 0)) _closeLocked();
  if (_fd < 0) _fd = openLog(*_path, O_APPEND);
  if (_fd < 0) return false;
  return writeAll(_fd, bytes);
}

void FileAppLog::_rotateLocked() {
  if (!_path) return;
  std::string rotated = *_path + ".1";
  // unlink and rename act on the names themselves: a link at either is
  // replaced, never followed.
  bool moved = ::unlink(rotated.c_str()) == 0 || errno == ENOENT;
  if (moved) moved = ::rename(_path->c_str(), rotated.c_str()) == 0 || errno == ENOENT;
  int fresh = moved ? openLog(*_path, O_EXCL | O_APPEND) : -1;
  if (fresh >= 0) {
    _closeLocked();
    _fd = fresh;
  } else if (moved) {
    // The kept descriptor is the rotated copy now: the next entry opens
    // the log again.
    _closeLocked();
  } else if (_fd >= 0 && ::ftruncate(_fd, 0) != 0) {
    // an emptied log or none: entries go on either way
  }
  _size = 0;
}

FileAppLog& appLog() {
  static FileAppLog log;
  return log;
}

}  // namespace qb::app
