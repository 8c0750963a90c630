#pragma once

// The desktop app's one file log: "app.log" in the user's state folder, one
// time-stamped entry per line, one rotated copy, runs of the same error
// counted instead of written. It never throws and never reports its own
// failures: a failure only costs file entries, which still reach the
// console.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/util/app_log.hpp"

namespace qb::app {

using GetenvFn = std::function<const char*(const char*)>;
using MicrosTime = std::chrono::sys_time<std::chrono::microseconds>;

// "$XDG_STATE_HOME/quillbarrow/app.log", else
// "$HOME/.local/state/quillbarrow/app.log"; none when neither folder is
// usable. An empty or relative folder counts as unset: a relative one would
// put the log wherever the app happened to start.
std::optional<std::string> appLogPath(const GetenvFn& getenvFn);

// One entry as the file holds it: UTC time with milliseconds (and
// microseconds when they are not zero), a blank, the text, a line feed.
std::string appLogLine(MicrosTime time, std::string_view text);

class FileAppLog : public AppLog {
 public:
  static constexpr std::uint64_t kMaxBytes = 2'097'152;

  struct Options {
    std::function<MicrosTime()> now;  // empty: the system clock
    std::ostream* console = nullptr;  // null: standard output
  };

  FileAppLog() : FileAppLog(Options{}) {}
  explicit FileAppLog(Options options);
  ~FileAppLog() override;
  FileAppLog(const FileAppLog&) = delete;
  FileAppLog& operator=(const FileAppLog&) = delete;

  // Opens the log at the path (none: console only): creates its folders
  // (0700), takes its size, rotates a full log. A path that is a symbolic
  // link or not a regular file of this user is refused, with one line on
  // the console; the open never waits (a FIFO there cannot hold the app).
  // The one descriptor is kept for every append.
  void init(const std::optional<std::string>& path);
  // The open log's path, or none when file logging is off.
  std::optional<std::string> path() const;

  // flushRepeats, then one entry.
  void write(std::string_view text) override;
  // Writes "previous error repeated N more times" when a run is pending.
  void flushRepeats();
  // An error and its stack, both scrubbed; the same error as the last one
  // is only counted.
  void writeError(std::string_view tag, std::string_view error, std::string_view stack);

 private:
  void _flushLocked();
  void _console(std::string_view text);
  void _entryLocked(std::string_view text);
  void _closeLocked();
  void _rotateLocked();
  bool _append(const std::string& bytes);

  Options _options;
  // Entries come from the core thread and from the GUI thread's handlers.
  mutable std::mutex _mutex;
  std::optional<std::string> _path;
  int _fd = -1;
  // Null once a console write failed.
  std::ostream* _consoleOut = nullptr;
  // The console is the process's standard output (no stream given), until a
  // write to it fails.
  bool _consoleStdout = false;
  std::uint64_t _size = 0;
  std::optional<std::string> _lastError;
  std::uint64_t _repeats = 0;
};

// The process's one log, which every part of the app writes to.
FileAppLog& appLog();

// The lines of this distribution (untagged or tagged "website") out of the
// bytes of a log file, each ended by a line feed.
std::string appLogForDist(std::string_view bytes);

}  // namespace qb::app
