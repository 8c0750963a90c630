/*
 * Turns the connect times of a burst of TCP connects into a cap on the connection count and a
 * minimum interval between connections, and carries the raw figures to and from JSON. The
 * constructor sorts the times, and the median look-ups depend on that order. The failure and slow
 * counts are worked out afresh from the two stored fields at every call, and the interval, the cap
 * and the printed text build on them.
 */
#include "qb_core/stats/connection_probe_result.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "qb_core/util/json_read.hpp"

namespace qb {
ConnectionProbeResult::ConnectionProbeResult(std::int64_t attempted, std::vector<Millis> established)
    : _attempted(attempted), _established(std::move(established)) {
  // The median is read by position, so an unsorted list would give an arbitrary time instead.
  // Sorting also lets two results compare equal when their times arrived in a different order.
  std::sort(_established.begin(), _established.end());
}

boost::json::object ConnectionProbeResult::toJson() const {
  boost::json::array times;
  for (Millis t : _established) times.emplace_back(t.count());
  boost::json::object map;
  map["attempted"] = _attempted;
  map["establishMs"] = std::move(times);
  return map;
}

ConnectionProbeResult ConnectionProbeResult::fromJson(const boost::json::object& map) {
  std::int64_t attempted = 0;
  if (const boost::json::value* v = json::get(map, "attempted"); v && !v->is_null()) {
    if (!v->is_number()) throw std::invalid_argument("attempted must be a number");
    attempted = json::readSaturated(v).value_or(0);
  }
  std::vector<Millis> times;
  if (const boost::json::value* v = json::get(map, "establishMs"); v && !v->is_null()) {
    const boost::json::array* list = json::readArray(v);
    if (!list) throw std::invalid_argument("establishMs must be a list");
    for (const boost::json::value& member : *list)
      if (std::optional<std::int64_t> ms = json::readSaturated(&member)) times.emplace_back(*ms);
  }
  return ConnectionProbeResult(attempted, std::move(times));
}

std::int64_t ConnectionProbeResult::failures() const noexcept {
  // Can be negative: JSON with three times and no "attempted" gives 0 - 3 = -3. That is why
  // callers compare with > 0 and <= 0 instead of testing for zero.
  return _attempted - static_cast<std::int64_t>(_established.size());
}

std::int64_t ConnectionProbeResult::slow() const noexcept {
  if (_established.empty()) return 0;
  // In reals: a stored time near the integer limit must not overflow.
  double median = static_cast<double>(_established[_established.size() / 2].count());
  // The fixed margin rules for medians below 250 ms and the factor above. A median of 45 gives
  // max(135, 545) = 545; a median of 400 gives max(1200, 900) = 1200.
  double threshold = std::max(3 * median, median + 500);
  return std::count_if(_established.begin(), _established.end(),
                       [&](Millis t) { return static_cast<double>(t.count()) > threshold; });
}

int ConnectionProbeResult::minIntervalSec() const noexcept {
  if (_established.empty()) return 0;
  // Failures are tested first, so a probe with both failures and slow connects answers 3.
  if (failures() > 0) return 3;
  if (slow() > 0) return 2;
  return 0;
}

std::optional<int> ConnectionProbeResult::connectionCap() const noexcept {
  if (_established.empty()) return std::nullopt;
  if (failures() <= 0 && slow() == 0) return std::nullopt;
  // Eight established connects with one slow give 7. The upper bound of the clamp keeps the cast
  // within int.
  std::int64_t quick = static_cast<std::int64_t>(_established.size()) - slow();
  return static_cast<int>(std::clamp<std::int64_t>(quick, 1, INT_MAX));
}

namespace {

// Hours, minutes and seconds with six decimals: "0:00:00.045000".
std::string hmsText(ConnectionProbeResult::Millis d) {
  // Not in microseconds: a stored time near the integer limit would overflow.
  const std::int64_t ms = std::max<std::int64_t>(d.count(), 0);
  // 3725045 ms is 3725 s, printed as 1:02:05.045000.
  const std::int64_t totalSeconds = ms / 1000;
  char out[64];
  std::snprintf(out, sizeof out, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(totalSeconds / 3600),
                static_cast<long long>(totalSeconds / 60 % 60), static_cast<long long>(totalSeconds % 60),
                static_cast<long long>(ms % 1000 * 1000));
  return out;
}

}  // namespace

std::string ConnectionProbeResult::toString() const {
  std::string median = _established.empty() ? "null" : hmsText(_established[_established.size() / 2]);
  auto cap = connectionCap();
  return "ConnectionProbeResult(" + std::to_string(_established.size()) + "/" + std::to_string(_attempted) +
         ", median " + median + ", cap " + (cap ? std::to_string(*cap) : std::string("null")) + ")";
}

}  // namespace qb
