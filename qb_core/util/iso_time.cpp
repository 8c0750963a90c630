/*
 * Writes and reads ISO-8601 times with millisecond precision. Formatting splits the time into
 * calendar fields, in UTC or through localtime_r, which supplies the zone offset. Parsing consumes
 * a string view from the front with readDigits and take, checks each field's range, and converts
 * to UTC at the end.
 */
#include "qb_core/util/iso_time.hpp"

#include <cstdio>
#include <ctime>

namespace qb {

namespace {

using namespace std::chrono;

// Reads exactly n decimal digits.
bool readDigits(std::string_view& s, std::size_t n, long long& out) noexcept {
  if (s.size() < n) return false;
  long long v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The view and the output change only on success, so a failed read consumes nothing.
  s.remove_prefix(n);
  out = v;
  return true;
}

// Consumes c only if it comes next, which lets the parser use it for required and optional
// separators alike.
bool take(std::string_view& s, char c) noexcept {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string formatIsoUtc(MillisTime time) {
  // floor, not truncation, keeps the time of day non-negative before the epoch: -1 ms becomes
  // 1969-12-31T23:59:59.999Z.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{time - day};
  int y = static_cast<int>(ymd.year());
  char date[16];
  if (y >= 0 && y <= 9999)
    std::snprintf(date, sizeof date, "%04d", y);
  else
    std::snprintf(date, sizeof date, "%c%06d", y < 0 ? '-' : '+', y < 0 ? -y : y);
  char rest[40];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return std::string(date) + rest;
}

namespace {

// The local date and time with milliseconds, with or without the zone offset.
std::string localIsoText(MillisTime time, bool withZone) {
  std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(time));
  std::tm local{};
  // When the C library cannot convert the time, the UTC text stands in, with its "Z" if a zone was
  // asked for.
  if (!::localtime_r(&seconds, &local)) {
    std::string utc = formatIsoUtc(time);
    if (!withZone) utc.pop_back();  // the "Z"
    return utc;
  }
  long offset = local.tm_gmtoff / 60;
  // The sign is kept apart because offset / 60 would lose it for -00:30; -210 minutes print as
  // "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  auto ms = (time - floor<std::chrono::seconds>(time)).count();
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  // Copied now because the zone text below reuses the buffer.
  std::string text = out;
  if (withZone) {
    std::snprintf(out, sizeof out, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    text += out;
  }
  return text;
}

}  // namespace

std::string formatIsoLocal(MillisTime time) { return localIsoText(time, true); }

std::string formatIsoLocalWithoutZone(MillisTime time) { return localIsoText(time, false); }

std::optional<MillisTime> parseIsoTime(std::string_view s) noexcept {
  long long y = 0, mo = 0, d = 0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    if (!readDigits(s, 6, y)) return std::nullopt;
    if (negative) y = -y;
  } else if (!readDigits(s, 4, y)) {
    return std::nullopt;
  }
  if (!take(s, '-') || !readDigits(s, 2, mo) || !take(s, '-') || !readDigits(s, 2, d)) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2026-02-29.
  if (!ymd.ok()) return std::nullopt;

  long long h = 0, mi = 0, sec = 0, ms = 0;
  // A date alone keeps these zeros and means midnight UTC.
  minutes offset{0};
  if (!s.empty()) {
    if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return std::nullopt;
    s.remove_prefix(1);
    if (!readDigits(s, 2, h) || !take(s, ':') || !readDigits(s, 2, mi)) return std::nullopt;
    // Seconds are optional; without a colon the view is untouched and a zone may follow directly.
    if (take(s, ':')) {
      if (!readDigits(s, 2, sec)) return std::nullopt;
      if (!s.empty() && (s.front() == '.' || s.front() == ',')) {
        s.remove_prefix(1);
        std::size_t n = 0;
        long long scale = 100;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
          // ".5" adds 500 and ".1239" adds 123: scale reaches 0 after three digits, and the rest
          // are consumed without effect.
          if (scale > 0) {
            ms += (s[n] - '0') * scale;
            scale /= 10;
          }
          ++n;
        }
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
      }
    }
    // 24:00 and a leap second written as 60 are refused.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (!s.empty()) {
      if (s.front() == 'Z' || s.front() == 'z') {
        s.remove_prefix(1);
      } else if (s.front() == '+' || s.front() == '-') {
        int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        long long oh = 0, om = 0;
        if (!readDigits(s, 2, oh)) return std::nullopt;
        bool colon = take(s, ':');
        // Accepts "+02", "+0200" and "+02:00"; once a colon or more text follows the hours, two
        // minute digits are required.
        if ((colon || !s.empty()) && !readDigits(s, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = minutes{sign * (oh * 60 + om)};
      } else {
        return std::nullopt;
      }
      // Text after the zone makes the whole input invalid.
      if (!s.empty()) return std::nullopt;
    }
  }
  // An offset east of UTC is ahead of it, so it is subtracted: 10:00+02:00 becomes 08:00 UTC.
  return MillisTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms} - offset;
}

}  // namespace qb
