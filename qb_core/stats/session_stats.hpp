#pragma once

// The traffic and latency summary of one session, kept in its session record
// under "session". The endpoint memory keeps its stall rate and the tuner
// turns it into a stability score.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct SessionStats {
  std::int64_t durationS = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  double peakDown = 0;  // Mbit/s
  double peakUp = 0;
  double p95Down = 0;
  double p95Up = 0;
  double avgActiveDown = 0;
  double avgActiveUp = 0;
  std::int64_t activeS = 0;
  double capacityMbps = 0;
  std::optional<std::int64_t> rttMedianMs = std::nullopt;
  std::optional<std::int64_t> rttP95Ms = std::nullopt;
  std::int64_t rttSamples = 0;
  std::int64_t stalls = 0;

  // Keys in field order; reals rounded to two decimals (halves away from
  // zero); the round-trip keys only when known.
  boost::json::object toJson() const;
  // Absent unless a map. A negative or non-numeric value reads as 0 (null
  // for the round-trip times); a missing or negative capacity falls back to
  // peakDown + peakUp / 2. Never fails.
  static std::optional<SessionStats> fromJson(const boost::json::value& v);

  // Stalls per hour, a session shorter than 600 s counted as 600 s; 0 for
  // a session without length.
  double stallsPerHour() const noexcept;
  // Four stalls an hour, or a 95th-percentile round trip above three times
  // the median.
  bool congested() const noexcept;

  // "SessionStats({durationS: 60, bytesIn: 100, ...})": the map form.
  std::string toString() const;

  bool operator==(const SessionStats&) const = default;
};

// Two decimals, halves away from zero: 0.125 -> 0.13.
double roundTwoDecimals(double v) noexcept;

}  // namespace qb
