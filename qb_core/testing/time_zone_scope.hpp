#pragma once

// Sets the process's time zone (TZ) for its lifetime and restores the one
// before. Give it a POSIX rule ("EET-2EEST,M3.5.0/3,M10.5.0/4") and no zone
// files are needed.

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace qb::testing {

class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* tz) {
    if (const char* old = ::getenv("TZ")) _old = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZoneScope() {
    if (_old)
      ::setenv("TZ", _old->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  std::optional<std::string> _old;
};

// Bucharest's rule: UTC+2 in winter, UTC+3 in summer.
inline constexpr const char* kBucharestTz = "EET-2EEST,M3.5.0/3,M10.5.0/4";

}  // namespace qb::testing
