#pragma once

// The one way a helper component logs: a small value it keeps and copies
// freely. Made from the service's HelperLogger, every line is level-filtered
// and masked by the shared redactor on its way out; a default-made Log
// discards every line. Tests use LogCapture (helper/testing), which gives a
// Log that records.

#include <functional>
#include <memory>
#include <string_view>

#include "helper/util/helper_logger.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

class Log {
 public:
  using Write = std::function<void(LogLevel level, std::string_view line)>;

  // Discards every line.
  Log() = default;
  // Through the service's logger (and its redactor), which the Log keeps alive.
  explicit Log(std::shared_ptr<HelperLogger> logger);
  // Lines go to `write` as they are; `redactor` is the one callers register
  // their secrets with (none: they register nothing).
  Log(Write write, std::shared_ptr<Redactor> redactor);

  void debug(std::string_view line) const { write(LogLevel::debug, line); }
  void info(std::string_view line) const { write(LogLevel::info, line); }
  void warn(std::string_view line) const { write(LogLevel::warn, line); }
  void error(std::string_view line) const { write(LogLevel::error, line); }
  void write(LogLevel level, std::string_view line) const {
    if (_to) _to->write(level, line);
  }
  // Whether a line of `level` goes anywhere: a caller on a busy path makes
  // its line only then.
  bool writes(LogLevel level) const noexcept { return _to && level >= _to->minimum; }

  // The redactor that masks these lines, to register secrets and names with
  // before first use; null for a Log that discards.
  Redactor* redactor() const noexcept { return _to ? _to->redactor.get() : nullptr; }

 private:
  struct Target {
    Write write;
    std::shared_ptr<Redactor> redactor;
    LogLevel minimum = LogLevel::debug;
  };
  std::shared_ptr<const Target> _to;
};

}  // namespace qb::helper
