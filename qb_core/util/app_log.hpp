#pragma once

// The desktop app's own log, as the pieces below the app shell see it: they
// only ever append a line.

#include <string_view>

namespace qb {

class AppLog {
 public:
  virtual ~AppLog() = default;
  // Appends one line of text.
  virtual void write(std::string_view line) = 0;
};

}  // namespace qb
