#pragma once

// The helper service's log: one line per message, level-filtered, every line
// masked by the shared redactor before it leaves the process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qb_core/util/redactor.hpp"

namespace qb::helper {

enum class LogLevel { debug, info, warn, error };

class HelperLogger {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
  using LocalClock = std::function<LocalTime()>;

  HelperLogger(std::shared_ptr<Redactor> redactor, Sink sink, LogLevel minimum = LogLevel::info,
               LocalClock clock = localNow);

  // Shared with every service that registers secrets and names, so one
  // registration masks them in every line.
  std::shared_ptr<Redactor> redactor;

  void debug(std::string_view message) { log(LogLevel::debug, message); }
  void info(std::string_view message) { log(LogLevel::info, message); }
  void warn(std::string_view message) { log(LogLevel::warn, message); }
  void error(std::string_view message) { log(LogLevel::error, message); }
  // Level-filtered, masked and written as one line.
  void log(LogLevel level, std::string_view message);

  // `info` as a plain callback (for the CDN dialer and bridge). The logger
  // must outlive it.
  std::function<void(const std::string&)> infoFunction() {
    return [this](const std::string& message) { info(message); };
  }

  LogLevel minimumLevel() const { return _minimum; }

  // Writes the line and a newline to standard error in one write.
  static Sink standardErrorSink();
  // The wall clock (the project clock, so tests may set it) in local time.
  static LocalTime localNow();
  // "2026-01-01T09:05:03.120 WARN  message"; microseconds only when not zero.
  static std::string formatLine(LocalTime time, LogLevel level, std::string_view text);

 private:
  Sink _sink;
  LogLevel _minimum;
  LocalClock _clock;
};

}  // namespace qb::helper
