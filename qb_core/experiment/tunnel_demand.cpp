#include "qb_core/experiment/tunnel_demand.hpp"

#include <iterator>

namespace qb {

void TunnelDemand::add(std::int64_t offsetMs, std::int64_t totalBytes) {
  if (!_points.empty() && totalBytes < _points.back().second) _points.clear();
  _points.emplace_back(offsetMs, totalBytes);
  while (!_points.empty() && _points.front().first < offsetMs - kWindowMs) _points.pop_front();
}

std::optional<double> TunnelDemand::bps(std::int64_t nowMs) const {
  auto first = _points.begin();
  while (first != _points.end() && first->first < nowMs - kWindowMs) ++first;
  if (std::distance(first, _points.end()) < 2) return std::nullopt;
  const auto span = _points.back().first - first->first;
  // A short span says too little about the window: a burst would read as
  // the whole ten seconds.
  if (span <= 0 || span * 2 < kWindowMs) return std::nullopt;
  return static_cast<double>(_points.back().second - first->second) * 8000.0 / static_cast<double>(span);
}

}  // namespace qb
