#pragma once

// Keeps the newest part of a log within a size cap, cut at a line start so no
// half line leads the kept text.

#include <cstdint>
#include <span>
#include <vector>

namespace qb {

struct SupportTrim {
  std::vector<std::uint8_t> bytes;
  bool cut = false;
};

// The bytes unchanged when they fit `cap`; otherwise the newest bytes from a
// line start within the last `cap` bytes (none when no line starts there, or
// when the cap is 0 or less), with `cut` set.
SupportTrim supportTrimNewest(std::span<const std::uint8_t> bytes, std::int64_t cap);

}  // namespace qb
