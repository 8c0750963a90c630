/*
 * Sorts one shape's session rows into subsets and derives scores, an estimate and short warning
 * texts from them. Each subset is filtered on first use and kept in a mutable optional, so a const
 * getter may still write to the object. tcpQuick() filters what quick() found, and estimate(),
 * last() and degraded() draw on these lists. Rows must stay oldest first, because "recent" and
 * "last" are read from the back.
 */
#include "qb_core/tuning/tuner_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "qb_core/tuning/overhead_model.hpp"

namespace qb {
namespace tuner {

// An empty list would give 0.0 / 0, a NaN, so callers check first. The 0.0 start value keeps the
// sum in double.
double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The format is chosen before rounding, so 99.96 prints as "100.0" and 100 as "100".
std::string scoreText(double v) {
  char out[64];
  std::snprintf(out, sizeof out, v >= 100 ? "%.0f" : "%.1f", v);
  return out;
}

std::string pct(double ratio) {
  // std::round rounds halves away from zero; printing the rounded real keeps
  // a huge ratio from overflowing an integer.
  double change = std::round((ratio - 1) * 100);
  // A ratio of 0.997 rounds to -0.0, which equals 0 and is replaced, giving "+0%".
  if (change == 0) change = 0;  // no "-0%"
  // The largest double has 309 digits before the point, so 400 bytes hold any result.
  char out[400];
  std::snprintf(out, sizeof out, "%+.0f%%", change);
  return out;
}

std::optional<std::string> dropTest(const std::vector<double>& values, const std::string& label) {
  std::size_t n = values.size();
  if (n < 3) return std::nullopt;
  // With 8 values this is 2, so the baseline covers indexes 2 to 6 and index 7 is tested.
  std::size_t from = n >= 6 ? n - 6 : 0;
  std::vector<double> before(values.begin() + static_cast<std::ptrdiff_t>(from), values.end() - 1);
  double baseline = mean(before);
  double last = values.back();
  // The limit is strict: after 10 and 10, a 5 passes and a 4 is reported. The negated form also
  // returns none when a NaN is involved.
  if (!(last < baseline / 2)) return std::nullopt;
  return label + " " + scoreText(last) + " vs " + scoreText(baseline);
}

bool tcpCarried(const DiagnosticsEntry& e) {
  if (!e.profile.udpAcceleration) return true;
  // The measurement's own flag outranks udpActiveSeen, which decides only when that flag is
  // absent.
  if (e.measuredOverUdp) return !*e.measuredOverUdp;
  return !e.udpActiveSeen;
}

double tcpSpeed(const DiagnosticsEntry& e) {
  return e.speed(!e.udpActiveSeen).value_or(0) * OverheadModel::cpuFactor(e.cpuAvg);
}

}  // namespace tuner

namespace {

template <class Keep>
TunerEvidence::Rows filtered(const TunerEvidence::Rows& rows, Keep keep) {
  TunerEvidence::Rows out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), keep);
  return out;
}

}  // namespace

TunerEvidence::TunerEvidence(Rows rows, std::optional<std::string> speedSource)
    : _rows(std::move(rows)), _speedSource(std::move(speedSource)) {}

const TunerEvidence::Rows& TunerEvidence::quick() const {
  if (!_quick)
    _quick = filtered(_rows, [&](const DiagnosticsEntry* e) {
      return e->hasMeasuredSpeed() && e->speedSource == _speedSource;
    });
  return *_quick;
}

const TunerEvidence::Rows& TunerEvidence::anyQuick() const {
  if (!_anyQuick)
    _anyQuick = filtered(_rows, [](const DiagnosticsEntry* e) { return e->hasMeasuredSpeed(); });
  return *_anyQuick;
}

const TunerEvidence::Rows& TunerEvidence::tcpQuick() const {
  if (!_tcpQuick)
    _tcpQuick = filtered(quick(), [](const DiagnosticsEntry* e) { return tuner::tcpCarried(*e); });
  return *_tcpQuick;
}

const TunerEvidence::Rows& TunerEvidence::floors() const {
  if (!_floors)
    _floors = filtered(_rows, [](const DiagnosticsEntry* e) {
      return !e->hasMeasuredSpeed() && e->session && !e->udpActiveSeen;
    });
  return *_floors;
}

const std::vector<double>& TunerEvidence::stabilities() const {
  if (!_stability) {
    std::vector<double> out;
    for (const DiagnosticsEntry* e : _rows)
      if (e->session) out.push_back(e->stability());
    _stability = std::move(out);
  }
  return *_stability;
}

std::optional<double> TunerEvidence::estimate() const {
  // The outer optional says whether the estimate was computed, the inner one holds the result, so
  // "none" is cached as well.
  if (_estimate) return *_estimate;
  Rows tcp = tuner::lastOf(tcpQuick());
  // Only sessions strictly newer than the newest TCP measurement may raise the estimate; without
  // such a measurement all unmeasured sessions qualify.
  Rows later = filtered(_rows, [&](const DiagnosticsEntry* e) {
    return !e->hasMeasuredSpeed() && e->session && (tcp.empty() || e->time > tcp.back()->time);
  });
  std::vector<double> values;
  if (!tcp.empty()) {
    std::vector<double> speeds;
    for (const DiagnosticsEntry* e : tcp) speeds.push_back(tuner::tcpSpeed(*e));
    values.push_back(tuner::mean(speeds));
  }
  for (const DiagnosticsEntry* e : tuner::lastOf(later)) {
    // The five latest were picked before this skip, so a UDP session still uses up one of the
    // places.
    if (e->udpActiveSeen) continue;
    if (std::optional<double> s = e->speed()) values.push_back(*s * OverheadModel::cpuFactor(e->cpuAvg));
  }
  std::optional<double> out;
  if (!values.empty()) {
    std::vector<double> recent = tuner::lastOf(stabilities());
    // The best value wins, scaled by recent stability: a measured mean of 45, a later session at
    // 60 and stabilities 0.9 and 0.7 give 60 * 0.8 = 48.
    out = *std::max_element(values.begin(), values.end()) * (recent.empty() ? 1.0 : tuner::mean(recent));
  }
  _estimate = out;
  return out;
}

MillisTime TunerEvidence::last() const {
  MillisTime out{};
  // Needed so that the first row counts even if its time is not after the epoch.
  bool any = false;
  for (const Rows* rows : {&tcpQuick(), &floors()})
    for (const DiagnosticsEntry* e : *rows)
      if (!any || e->time > out) {
        out = e->time;
        any = true;
      }
  return out;
}

std::optional<std::string> TunerEvidence::degraded() const {
  std::vector<double> scores;
  for (const DiagnosticsEntry* e : quick())
    scores.push_back(e->speed().value_or(0) * e->stability() * OverheadModel::cpuFactor(e->cpuAvg));
  // Speed is tested first, so a stability drop is reported only when the scores show none.
  if (auto drop = tuner::dropTest(scores, "last")) return drop;
  return tuner::dropTest(stabilities(), "stability");
}

}  // namespace qb
