/*
 * Grants a resume while fewer than kLimit grants are younger than kWindow; a refused call records
 * no time, so refusals never prolong the wait.
 */
#include "app/connection/held_resume.hpp"

#include <algorithm>

namespace qb::app {

HeldResume::Turn HeldResume::take(MillisTime now) {
  std::erase_if(_times, [now](MillisTime at) { return now - at >= kWindow; });
  if (_times.size() < kLimit) {
    _stopped = false;
    _times.push_back(now);
    _pending = true;
    return Turn::resume;
  }
  if (_stopped) return Turn::quiet;
  _stopped = true;
  return Turn::stop;
}

}  // namespace qb::app
