#include "qb_core/experiment/tunnel_demand.hpp"

namespace qb {

void TunnelDemand::add(std::int64_t offsetMs, std::int64_t totalBytes) {
  if (!_points.empty() && totalBytes < _points.back().second) _points.clear();
  _points.emplace_back(offsetMs, totalBytes);
  while (!_points.empty() && _points.front().first < offsetMs - kWindowMs) _points.pop_front();
}

std::optional<double> TunnelDemand::bps() const {
  if (_points.size() < 2) return std::nullopt;
  const auto span = _points.back().first - _points.front().first;
  if (span <= 0) return std::nullopt;
  return static_cast<double>(_points.back().second - _points.front().second) * 1000.0 /
         static_cast<double>(span);
}

}  // namespace qb
