/*
 * Writes log entries to a console stream and, once init has accepted a path, appends them to a
 * file that is rotated to a single ".1" predecessor when it would grow past its limit. Public
 * calls take the mutex and go through _entryLocked; the methods named "Locked" expect it to be
 * held already. Equal errors in a row are counted instead of written, and the count comes out
 * before the next entry.
 */
#include "app/support/app_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "app/support/log_scrub.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

namespace {

// A folder taken from the environment: set, not empty and absolute.
std::optional<std::string> usableFolder(const GetenvFn& getenvFn, const char* name) {
  // The test of the first character also turns down an empty value, whose first character is the
  // terminator.
  const char* value = getenvFn(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Creates each missing folder of the path (owner only); an existing one is
// left as it is.
bool makeFolders(const std::string& folder) {
  // For "/a/b" this makes "/a" at 2 and "/a/b" at 4. Starting at 1 skips the root, which would be
  // an empty path.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also given for a plain file, so the full path is checked to be a folder.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// O_NOFOLLOW refuses a link only in the last part of the path; the mode counts only when the file
// is created.
int openLog(const std::string& path, int extra) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra, 0600);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked, so the rest is tried again.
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
  // Floor keeps this remainder within 0 to 999 even before 1970. With 45 microseconds, a time
  // ending in ".123Z" becomes ".123045Z".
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
  if (!_options.console) _options.console = &std::cout;
}

void FileAppLog::init(const std::optional<std::string>& path) {
  std::lock_guard lock(_mutex);
  // Cleared first, so every early return below leaves the log on the console only.
  _path.reset();
  _size = 0;
  if (!path) return;
  auto slash = path->rfind('/');
  if (slash == std::string::npos || slash == 0 || !makeFolders(path->substr(0, slash))) return;
  int fd = openLog(*path, O_APPEND);
  if (fd < 0) {
    if (errno == ELOOP) *_options.console << "app log: refused a symbolic link, console only\n";
    return;
  }
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // An existing file keeps its old mode through open, so it is narrowed to the owner here; failing
  // that, the file is not used.
  if (regular && (st.st_mode & 07777) != 0600) regular = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!regular) {
    *_options.console << "app log: not a regular file of this user, console only\n";
    return;
  }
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
    // Scrubbed before the lock is taken, and compared in that form: errors that differ only in
    // what the scrub removes count as repeats.
    std::string scrubbedError = scrubLogText(error);
    std::lock_guard lock(_mutex);
    if (_lastError == scrubbedError) {
      ++_repeats;
      return;
    }
    // Built before the move below empties scrubbedError.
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
  // Three equal errors give one entry and "repeated 2 more times". The count is reset before the
  // entry is written.
  _repeats = 0;
  _entryLocked(text);
}

void FileAppLog::_entryLocked(std::string_view text) {
  *_options.console << text << '\n';
  _options.console->flush();
  if (!_path) return;
  std::string line = appLogLine(_options.now(), text);
  // An empty file is never rotated, so a single line above the limit is still written whole.
  if (_size > 0 && _size + line.size() > kMaxBytes) _rotateLocked();
  if (_append(line)) _size += line.size();
}

bool FileAppLog::_append(const std::string& bytes) {
  int fd = openLog(*_path, O_APPEND);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  ::close(fd);
  return ok;
}

void FileAppLog::_rotateLocked() {
  if (!_path) return;
  std::string rotated = *_path + ".1";
  // A missing ".1" or a missing log is no failure; there is just nothing to move.
  bool ok = ::unlink(rotated.c_str()) == 0 || errno == ENOENT;
  if (ok) ok = ::rename(_path->c_str(), rotated.c_str()) == 0 || errno == ENOENT;
  if (ok) {
    int fd = openLog(*_path, O_EXCL);
    ok = fd >= 0;
    if (ok) ::close(fd);
  }
  // When moving fails, the log is emptied in place, giving up its old entries to keep its size
  // bounded.
  if (!ok) {
    int fd = openLog(*_path, O_TRUNC);
    if (fd >= 0) ::close(fd);
  }
  _size = 0;
}

FileAppLog& appLog() {
  // Made on first use, with thread-safe initialisation; it writes to the console only until init
  // is given a path.
  static FileAppLog log;
  return log;
}

}  // namespace qb::app
