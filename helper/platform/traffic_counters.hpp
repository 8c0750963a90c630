#pragma once

#include <cstdint>

namespace qb::helper {

// Bytes received and sent on the tunnel adapter.
struct TrafficCounters {
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;

  bool operator==(const TrafficCounters&) const = default;
};

}  // namespace qb::helper
