/*
 * Finds the newest whole lines of a log that fit a byte cap.
 */
#include "qb_core/support/support_trim.hpp"

#include <algorithm>

namespace qb {

SupportTrim supportTrimNewest(std::span<const std::uint8_t> bytes, std::int64_t cap) {
  if (cap >= 0 && bytes.size() <= static_cast<std::uint64_t>(cap))
    return {{bytes.begin(), bytes.end()}, false};
  if (cap <= 0) return {{}, true};
  std::size_t start = bytes.size() - static_cast<std::size_t>(cap);
  // A start right after a line feed is kept. Otherwise the partial line is skipped: 10 bytes, cap
  // 4 and line feeds at 7 and 9 move start from 6 to 8.
  if (bytes[start - 1] != '\n') {
    auto lf = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), std::uint8_t{'\n'});
    if (lf == bytes.end()) return {{}, true};
    start = static_cast<std::size_t>(lf - bytes.begin()) + 1;
  }
  return {{bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()}, true};
}

}  // namespace qb
