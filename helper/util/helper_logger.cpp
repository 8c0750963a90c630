/*
 * Turns messages into timestamped log lines, masks them and hands them to a sink. log() drops a
 * message below the minimum level before doing any other work, then runs the masking passes and
 * gives the sink the line that formatLine() builds. Clock and sink are callables passed to the
 * constructor; localNow() and standardErrorSink() provide the ones for real use.
 */
#include "helper/util/helper_logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

namespace {

// Names are padded to five characters, so the message begins at a fixed distance from the stamp.
const char* levelField(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO ";
    case LogLevel::warn:
      return "WARN ";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO ";
}

}  // namespace

HelperLogger::HelperLogger(std::shared_ptr<Redactor> redactor, Sink sink, LogLevel minimum, LocalClock clock)
    : redactor(std::move(redactor)), _sink(std::move(sink)), _minimum(minimum), _clock(std::move(clock)) {}

void HelperLogger::log(LogLevel level, std::string_view message) {
  if (level < _minimum) return;
  // The order matters: secrets and switch values first, then addresses, then
  // known names anywhere.
  std::string text = redactor->redact(message);
  text = scrubNetworkIdentity(text);
  text = redactor->redactForLog(text);
  _sink(formatLine(_clock(), level, text));
}

std::string HelperLogger::formatLine(LocalTime time, LogLevel level, std::string_view text) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so a time before 1970 still gets a time of day that is not
  // negative.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{time - day};
  auto micros = tod.subseconds().count();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(micros / 1000));
  std::string line(stamp);
  // 120000 microseconds print as .120 alone; 120045 print as .120 followed by 045, giving .120045.
  if (micros % 1000 != 0) {
    char extra[8];
    std::snprintf(extra, sizeof extra, "%03d", static_cast<int>(micros % 1000));
    line += extra;
  }
  line += ' ';
  line += levelField(level);
  line += ' ';
  line.append(text);
  return line;
}

HelperLogger::LocalTime HelperLogger::localNow() {
  using namespace std::chrono;
  auto now = time_point_cast<microseconds>(rt::Clock::wallNow());
  auto secs = floor<seconds>(now);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto day = local_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // localtime_r works in whole seconds, so the fraction cut off by the floor above is added back
  // here.
  return LocalTime{day.time_since_epoch() + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
                   (now - secs)};
}

HelperLogger::Sink HelperLogger::standardErrorSink() {
  return [](const std::string& line) {
    // The newline is joined on first so that both go out in one write; the loop repeats only after
    // a partial or interrupted write.
    std::string out = line + "\n";
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      auto n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

}  // namespace qb::helper
