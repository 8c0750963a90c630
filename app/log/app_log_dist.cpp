/*
 * Filters log text by distribution: the bytes are decoded and split into lines, and a stamped line
 * decides for itself and for the unstamped lines after it, such as an error's stack.
 */
#include <memory>

#include "app/log/app_log_file.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace qb::app {

namespace {

using detail::Match;
using detail::nonBlank;
using detail::RedactPattern;

// A stamped line, and in group 1 its distribution tag when it has one.
const RedactPattern& stampPattern() {
  static const auto kPattern =
      RedactPattern::compileFixed("^\\d{4}-\\d{2}-\\d{2}T(?:" + nonBlank() + ")+ (?:dist=([a-z]+) )?", 0);
  return *kPattern;
}

}  // namespace

std::string appLogForDist(std::string_view bytes) {
  std::string text = decodeUtf8Replacing(bytes);
  std::string_view rest = text;
  std::string out;
  // Lines ahead of the first stamp have no tag to go by and are kept.
  bool keep = true;
  Match match{};
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      std::size_t next = end + 1;
      // Counts "\r\n" as one line end; taken as two, it would put an empty line into the output.
      if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
      rest.remove_prefix(next);
    }
    // No match leaves keep unchanged, so the stack under a dropped "dist=other" entry is dropped
    // too.
    if (stampPattern().find(line, 0, match) && match.start() == 0 && !match.engineError) {
      std::string_view tag = match.group(1);
      keep = tag.empty() || tag == "website";
    }
    if (keep) {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

}  // namespace qb::app
