/*
 * Finds the first and last time in a log by looking at a bounded piece of its start or end. The
 * piece is decoded to valid UTF-8 and split into lines, and the lines are tried from the outer
 * edge inward until one yields a time. Each line is searched for an ISO time first and for a
 * "utcft=" file time only when that fails. The line views point into the decoded text, which must
 * therefore outlive them.
 */
#include "qb_core/support/support_log_time.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace qb {
namespace {

constexpr std::size_t kLookBytes = 65536;
constexpr std::size_t kLookLines = 64;

bool logTimeDigit(char c) { return c >= '0' && c <= '9'; }

// n digits at s[i..]; false when the text is shorter or a byte is no digit.
bool logTimeDigits(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!logTimeDigit(s[i + k])) return false;
  return true;
}

// The end of "YYYY-MM-DD[T ]hh:mm:ss[.frac]" starting at i, or 0.
std::size_t logTimeMatchTime(std::string_view s, std::size_t i) {
  // In the shape, d is a digit, T is a T or a blank, and other characters stand for themselves.
  // The match is at least 19 bytes long, so an end of 0 can safely mean no match.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (i + kShape.size() > s.size()) return 0;
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    char c = s[i + k];
    bool ok = kShape[k] == 'd' ? logTimeDigit(c) : kShape[k] == 'T' ? (c == 'T' || c == ' ') : c == kShape[k];
    if (!ok) return 0;
  }
  std::size_t end = i + kShape.size();
  // A point or comma belongs to the time only when a digit follows, so the full stop in "12:30:05.
  // Done" is left out.
  if (end + 1 < s.size() && (s[end] == '.' || s[end] == ',') && logTimeDigit(s[end + 1])) {
    end += 2;
    while (end < s.size() && logTimeDigit(s[end])) ++end;
  }
  return end;
}

// The end of "[+-]hh:?mm" at i that no digit or colon follows, or 0.
std::size_t logTimeMatchOffset(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != '+' && s[i] != '-') || !logTimeDigits(s, i + 1, 2)) return 0;
  auto endsClean = [&](std::size_t end) {
    return end >= s.size() || (!logTimeDigit(s[end]) && s[end] != ':');
  };
  // With a colon the offset is 6 bytes long, as in "+02:00"; without one it is 5, as in "+0200".
  // The check of what follows keeps "+02:00:15" from passing as an offset.
  if (i + 3 < s.size() && s[i + 3] == ':' && logTimeDigits(s, i + 4, 2) && endsClean(i + 6)) return i + 6;
  if (logTimeDigits(s, i + 3, 2) && endsClean(i + 5)) return i + 5;
  return 0;
}

// An offset is real when its hours are at most 14 and its minutes a quarter
// hour; a text that is no number counts as 99.
bool logTimeRealOffset(std::string_view zone) {
  std::string digits;
  // The sign is skipped and the colon dropped, so "+05:30" and "+0530" both become "0530", read as
  // 5 hours and 30 minutes.
  for (char c : zone.substr(1))
    if (c != ':') digits += c;
  auto number = [](std::string_view t) {
    if (t.empty()) return 99;
    int v = 0;
    for (char c : t) {
      if (!logTimeDigit(c) || v > 1000) return 99;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  int hours = number(std::string_view(digits).substr(0, 2));
  int minutes = number(digits.size() > 2 ? std::string_view(digits).substr(2) : std::string_view());
  return hours <= 14 && (minutes == 0 || minutes == 15 || minutes == 30 || minutes == 45);
}

std::optional<std::string> logTimeIso(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    std::size_t end = logTimeMatchTime(line, i);
    if (!end) continue;
    std::string time(line.substr(i, end - i));
    if (end < line.size() && line[end] == 'Z') return time + "Z";
    bool blank = end < line.size() && line[end] == ' ';
    if (blank) {
      // After a blank, a signed number may be ordinary log text, so it must pass
      // logTimeRealOffset: " +0530" is kept, while " +1234" leaves the time without a zone.
      if (std::size_t zoneEnd = logTimeMatchOffset(line, end + 1)) {
        std::string_view zone = line.substr(end + 1, zoneEnd - end - 1);
        return logTimeRealOffset(zone) ? time + std::string(zone) : time;
      }
    }
    if (std::size_t zoneEnd = logTimeMatchOffset(line, end))
      return time + std::string(line.substr(end, zoneEnd - end));
    return time;
  }
  return std::nullopt;
}

// A white-space code point as a line's "\s" means it.
bool logTimeSpaceBefore(std::string_view line, std::size_t at) {
  if (at == 0) return true;
  // Step back to the start of the code point before `at`.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
  std::size_t len;
  char32_t c = decodeUtf8At(line, start, len);
  // The decoded code point must end exactly at `at`; otherwise the bytes before the key are not
  // one whole character. U+0085 is refused whatever isTrimmedBlank says.
  return start + len == at && c != 0x85 && isTrimmedBlank(c);
}

std::optional<std::string> logTimeFileTime(std::string_view line) {
  static constexpr std::string_view kKey = "utcft=";
  static constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
  static constexpr std::uint64_t kYear10000Micros = 253402300800000000ULL;
  for (std::size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    if (!logTimeSpaceBefore(line, at)) continue;
    std::size_t start = at + kKey.size(), end = start;
    while (end < line.size() && logTimeDigit(line[end])) ++end;
    std::size_t n = end - start;
    // Nineteen digits still fit in 64 unsigned bits, so the sum below cannot overflow. A key with
    // another digit count is passed over and the search goes on.
    if (n < 17 || n > 19) continue;  // more digits fail the "no digit follows" test
    std::uint64_t ticks = 0;
    for (std::size_t k = start; k < end; ++k) ticks = ticks * 10 + static_cast<std::uint64_t>(line[k] - '0');
    if (ticks < kUnixEpochTicks) return std::nullopt;
    // Ticks are 100 ns long, so ten make a microsecond: 116444736010000000 is 10000000 ticks past
    // the Unix epoch, which gives 1000000 microseconds and then 1000 ms.
    std::uint64_t micros = (ticks - kUnixEpochTicks) / 10;
    if (micros >= kYear10000Micros) return std::nullopt;
    using namespace std::chrono;
    return formatIsoUtc(MillisTime(milliseconds(static_cast<std::int64_t>(micros / 1000))));
  }
  return std::nullopt;
}

std::optional<std::string> logTimeOfLine(std::string_view line) {
  // An ISO time wins even when a file time stands earlier on the line.
  if (auto iso = logTimeIso(line)) return iso;
  return logTimeFileTime(line);
}

// Lines split at LF, CR LF or CR; a final terminator ends the last line.
std::vector<std::string_view> logTimeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Stepping over the LF of a CR LF pair keeps it from adding an empty line, which would use up
    // one of the lines looked at.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::optional<std::string> supportFirstTimestamp(std::string_view bytes) {
  std::string text = decodeUtf8Replacing(bytes.substr(0, kLookBytes));
  auto lines = logTimeLines(text);
  for (std::size_t i = 0; i < lines.size() && i < kLookLines; ++i)
    if (auto t = logTimeOfLine(lines[i])) return t;
  return std::nullopt;
}

std::optional<std::string> supportLastTimestamp(std::string_view bytes) {
  // The piece may start in the middle of a line; that remnant is lines[0] and so is tried last, if
  // at all.
  std::size_t from = bytes.size() > kLookBytes ? bytes.size() - kLookBytes : 0;
  std::string text = decodeUtf8Replacing(bytes.substr(from));
  auto lines = logTimeLines(text);
  for (std::size_t k = 0; k < lines.size() && k < kLookLines; ++k)
    if (auto t = logTimeOfLine(lines[lines.size() - 1 - k])) return t;
  return std::nullopt;
}

}  // namespace qb
