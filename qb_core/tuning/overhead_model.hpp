#pragma once

// What extra connections and a busy CPU cost the tunnel, as factors on a
// measured speed.

#include <optional>

#include "qb_core/stats/network_fingerprint.hpp"

namespace qb {

struct OverheadModel {
  // (1 + o) ^ log2(max(n, 1)), o = 0.15 on cellular and 0.10 otherwise:
  // each doubling of the connections costs 10 % (15 %).
  static double connectionCost(int connections, Transport transport) noexcept;
  // 1 up to 60 % average tunnel CPU, then 1 / (1 + (min(cpu, 100) - 60) / 80):
  // 2/3 at 100 % and above. Unknown counts as 1.
  static double cpuFactor(std::optional<double> cpuPercent) noexcept;
};

}  // namespace qb
