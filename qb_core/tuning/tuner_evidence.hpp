#pragma once

// What the Auto tuner knows about one profile shape on this network, from
// the shape's usable session records, and the small helpers its scores and
// texts are built with.

#include <optional>
#include <string>
#include <vector>

#include "qb_core/tuning/diagnostics_entry.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

namespace tuner {

// The last 5 items (all of them when 5 or fewer).
template <class T>
std::vector<T> lastOf(const std::vector<T>& items) {
  std::size_t from = items.size() > 5 ? items.size() - 5 : 0;
  return std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(from), items.end());
}

// Mean of a non-empty list.
double mean(const std::vector<double>& values);

// "123" at 100 and above, else one decimal: "40.0".
std::string scoreText(double v);

// A ratio as a signed percent change, halves away from zero: 1.05 -> "+5%",
// 0.8 -> "-20%".
std::string pct(double ratio);

// The last value fell below half the mean of the (at most 5) values before
// it: "last 4.0 vs 10.0"; none with fewer than 3 values.
std::optional<std::string> dropTest(const std::vector<double>& values, const std::string& label);

// The record's measurement ran over TCP: UDP acceleration off, or not
// active while measured.
bool tcpCarried(const DiagnosticsEntry& e);

// The record's speed as TCP would carry it: without the session capacity
// when UDP was active, scaled by the CPU factor. For records with a speed.
double tcpSpeed(const DiagnosticsEntry& e);

}  // namespace tuner

class TunerEvidence {
 public:
  using Rows = std::vector<const DiagnosticsEntry*>;

  // Rows oldest first; they must outlive the evidence.
  TunerEvidence(Rows rows, std::optional<std::string> speedSource);

  const Rows& rows() const noexcept { return _rows; }
  // Rows with a measured speed from the speed source.
  const Rows& quick() const;
  // Rows with a measured speed from any source.
  const Rows& anyQuick() const;
  // The quick rows carried over TCP.
  const Rows& tcpQuick() const;
  // Rows without a measured speed that have session statistics and never
  // saw UDP active.
  const Rows& floors() const;
  // Stability of each row with session statistics, in row order.
  const std::vector<double>& stabilities() const;
  // Expected useful speed of the shape, or none.
  std::optional<double> estimate() const;

  std::size_t count() const { return tcpQuick().size() + floors().size(); }
  // Latest time of the counted rows; the epoch when there are none.
  MillisTime last() const;
  // Why the newest measurement fell sharply, or none.
  std::optional<std::string> degraded() const;

 private:
  Rows _rows;
  std::optional<std::string> _speedSource;
  mutable std::optional<Rows> _quick, _anyQuick, _tcpQuick, _floors;
  mutable std::optional<std::vector<double>> _stability;
  mutable std::optional<std::optional<double>> _estimate;
};

}  // namespace qb
