#pragma once

// The times a log covers, read from its first and last lines: the first
// ISO-8601 time on a line (with its zone when the zone is real), or a
// "utcft=" Windows file time written as UTC with milliseconds. Only the first
// and last 64 KiB, and 64 lines of each, are looked at.

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The time of the first line, among the first 64 lines, that has one.
std::optional<std::string> supportFirstTimestamp(std::string_view bytes);
// The time of the last line, among the last 64 lines, that has one.
std::optional<std::string> supportLastTimestamp(std::string_view bytes);

}  // namespace qb
