#pragma once

// Records what a component logs, for tests: hand `log()` to the component,
// then ask `has(level, text)` or compare `lines()`. Lines are kept as the
// component wrote them, before any masking; `redactor()` is the redactor the
// component registers its secrets with.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "helper/util/log.hpp"

namespace qb::helper::testing {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  LogCapture();

  // A Log that records here; copies record here too, also after the
  // capture itself is gone.
  Log log() const;

  // Whether a line at `level` is `text`, or begins with `prefix`.
  bool has(LogLevel level, std::string_view text) const;
  bool hasPrefix(LogLevel level, std::string_view prefix) const;
  // Every line in the order written.
  const std::vector<Line>& lines() const { return _s->lines; }
  // The texts of the lines at `level`, in order.
  std::vector<std::string> texts(LogLevel level) const;
  void clear() { _s->lines.clear(); }
  const std::shared_ptr<Redactor>& redactor() const { return _s->redactor; }

 private:
  struct State {
    std::vector<Line> lines;
    std::shared_ptr<Redactor> redactor;
  };
  std::shared_ptr<State> _s;
};

const char* levelName(LogLevel level);
std::ostream& operator<<(std::ostream& out, const LogCapture::Line& line);

}  // namespace qb::helper::testing
