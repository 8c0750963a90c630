/*
 * Turns a session summary into its stored map form and back, and judges from it whether the
 * connection was congested. Writing and reading use the same key strings, so a key renamed on one
 * side reads as a default on the other. Reading is lenient value by value: a bad entry costs only
 * itself, not the record. The text form is built from the map form and so shows the rounded
 * values.
 */
#include "qb_core/stats/session_stats.hpp"

#include <algorithm>
#include <cmath>

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

// A number of at least 0, truncated.
std::optional<std::int64_t> readCount(const boost::json::object& map, std::string_view key) {
  const boost::json::value* v = json::get(map, key);
  std::optional<double> n = json::readNumber(v);
  // A missing, non-numeric or negative value gives none here, so the caller picks the default: 0
  // for totals, none for round trips.
  if (!n || *n < 0) return std::nullopt;
  return json::readSaturated(v);
}

std::optional<double> readRate(const boost::json::object& map, std::string_view key) {
  std::optional<double> n = json::readNumber(json::get(map, key));
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

}  // namespace

double roundTwoDecimals(double v) noexcept { return std::round(v * 100) / 100; }

boost::json::object SessionStats::toJson() const {
  boost::json::object map;
  map["durationS"] = durationS;
  map["bytesIn"] = bytesIn;
  map["bytesOut"] = bytesOut;
  map["peakDown"] = roundTwoDecimals(peakDown);
  map["peakUp"] = roundTwoDecimals(peakUp);
  map["p95Down"] = roundTwoDecimals(p95Down);
  map["p95Up"] = roundTwoDecimals(p95Up);
  map["avgActiveDown"] = roundTwoDecimals(avgActiveDown);
  map["avgActiveUp"] = roundTwoDecimals(avgActiveUp);
  map["activeS"] = activeS;
  map["capacityMbps"] = roundTwoDecimals(capacityMbps);
  if (rttMedianMs) map["rttMedianMs"] = *rttMedianMs;
  if (rttP95Ms) map["rttP95Ms"] = *rttP95Ms;
  map["rttSamples"] = rttSamples;
  map["stalls"] = stalls;
  return map;
}

std::optional<SessionStats> SessionStats::fromJson(const boost::json::value& v) {
  const boost::json::object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  SessionStats s;
  s.durationS = readCount(*map, "durationS").value_or(0);
  s.bytesIn = readCount(*map, "bytesIn").value_or(0);
  s.bytesOut = readCount(*map, "bytesOut").value_or(0);
  s.peakDown = readRate(*map, "peakDown").value_or(0);
  s.peakUp = readRate(*map, "peakUp").value_or(0);
  s.p95Down = readRate(*map, "p95Down").value_or(0);
  s.p95Up = readRate(*map, "p95Up").value_or(0);
  s.avgActiveDown = readRate(*map, "avgActiveDown").value_or(0);
  s.avgActiveUp = readRate(*map, "avgActiveUp").value_or(0);
  s.activeS = readCount(*map, "activeS").value_or(0);
  // The fallback needs both peaks already read, so this stays below them: 40 down and 10 up give
  // 45.
  s.capacityMbps = readRate(*map, "capacityMbps").value_or(s.peakDown + s.peakUp / 2);
  s.rttMedianMs = readCount(*map, "rttMedianMs");
  s.rttP95Ms = readCount(*map, "rttP95Ms");
  s.rttSamples = readCount(*map, "rttSamples").value_or(0);
  s.stalls = readCount(*map, "stalls").value_or(0);
  return s;
}

double SessionStats::stallsPerHour() const noexcept {
  if (durationS <= 0) return 0;
  // Two stalls in 120 s count over 600 s, a sixth of an hour, and give 12 an hour instead of 60.
  // One stall in a session of up to 900 s still gives 4 or more, enough for congested().
  double hours = static_cast<double>(std::max<std::int64_t>(durationS, 600)) / 3600.0;
  return static_cast<double>(stalls) / hours;
}

bool SessionStats::congested() const noexcept {
  if (stallsPerHour() >= 4) return true;
  // The comparison is strict and needs both times: with a median of 20 ms, 60 ms is not congested
  // and 61 ms is.
  return rttMedianMs && rttP95Ms && static_cast<double>(*rttP95Ms) > 3.0 * static_cast<double>(*rttMedianMs);
}

std::string SessionStats::toString() const {
  std::string out = "SessionStats({";
  bool first = true;
  for (const auto& member : toJson()) {
    if (!first) out += ", ";
    first = false;
    out += std::string(member.key()) + ": ";
    const boost::json::value& v = member.value();
    out += v.is_double() ? json::formatReal(v.get_double()) : json::write(v);
  }
  return out + "})";
}

}  // namespace qb
