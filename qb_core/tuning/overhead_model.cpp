/*
 * Turns connection count and tunnel CPU load into factors for weighing a measured speed.
 */
#include "qb_core/tuning/overhead_model.hpp"

#include <algorithm>
#include <cmath>

namespace qb {

double OverheadModel::connectionCost(int connections, Transport transport) noexcept {
  double perDoubling = transport == Transport::cellular ? 0.15 : 0.10;
  // Eight connections cost 1.1^3 = 1.331; zero or fewer count as one.
  return std::pow(1 + perDoubling, std::log2(static_cast<double>(std::max(connections, 1))));
}

double OverheadModel::cpuFactor(std::optional<double> cpuPercent) noexcept {
  // At 80 % the factor is 1 / (1 + 20 / 80) = 0.8.
  if (!cpuPercent || !std::isfinite(*cpuPercent) || *cpuPercent <= 60) return 1;
  return 1 / (1 + (std::min(*cpuPercent, 100.0) - 60) / 80);
}

}  // namespace qb
