/*
 * Collects log lines in a shared state that the capture and the Log objects it hands out both
 * hold; the queries scan that list in the order written.
 */
#include "helper/testing/log_capture.hpp"

namespace qb::helper::testing {

LogCapture::LogCapture() : _s(std::make_shared<State>()) { _s->redactor = std::make_shared<Redactor>(); }

Log LogCapture::log() const {
  return Log(
      [s = _s](LogLevel level, std::string_view line) {
        s->lines.push_back(Line{level, std::string(line)});
      },
      _s->redactor);
}

bool LogCapture::has(LogLevel level, std::string_view text) const {
  // The whole text must match; use hasPrefix for lines with a varying end.
  for (const auto& line : _s->lines)
    if (line.level == level && line.text == text) return true;
  return false;
}

bool LogCapture::hasPrefix(LogLevel level, std::string_view prefix) const {
  // An empty prefix matches any line at this level.
  for (const auto& line : _s->lines)
    if (line.level == level && line.text.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> LogCapture::texts(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& line : _s->lines)
    if (line.level == level) out.push_back(line.text);
  return out;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  // Reached only by a value outside the four levels above.
  return "?";
}

std::ostream& operator<<(std::ostream& out, const LogCapture::Line& line) {
  return out << levelName(line.level) << ": " << line.text;
}

}  // namespace qb::helper::testing
