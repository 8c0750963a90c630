#pragma once

// The building blocks of every comparison the optimizer makes: which rows
// are comparable, one row per session, rounds of five rows a side, and the
// no-worse test with its statistics. Pure functions on values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

using EvidenceRowList = std::vector<QualifiedObservation>;
using EvidenceRowTest = std::function<bool(const QualifiedObservation&)>;

inline constexpr std::size_t kRoundSide = 5;
inline constexpr std::int64_t kMinRankedStableMs = 60'000;

// Observation time, then journal key.
bool _byTime(const QualifiedObservation& a, const QualifiedObservation& b);

AutoCountCandidate _pairOfRow(const QualifiedObservation& row);
// Steady bytes x 8000 / steady ms, in bit/s; none without a steady part.
std::optional<double> _rate(const QualifiedObservation& row, WitnessDirection direction);
// The effective profile's UDP-active flag.
bool udpActiveOf(const QualifiedObservation& row) noexcept;
// The cap's limit in one direction.
const DirectionalLimit& capLimit(const EvidenceCap& cap, WitnessDirection direction) noexcept;

bool _ranks(const QualifiedObservation& row, const AutoOptimizationInput& input, bool accel = false,
            bool waitedOnly = true);
bool _waited(const QualifiedObservation& row);
EvidenceRowList _newestPerSession(std::span<const QualifiedObservation> rows);
EvidenceRowList _countRows(const AutoOptimizationInput& input);

struct _Round {
  EvidenceRowList a;
  EvidenceRowList b;
  std::optional<std::int64_t> mtu;
  std::optional<std::string> engineBuild;

  EvidenceRowList rows() const;
  std::int64_t newestMs() const;  // only of a round with rows
  bool isEmpty() const noexcept { return a.empty() && b.empty(); }
  bool complete(bool paired) const noexcept {
    return a.size() == kRoundSide && (!paired || b.size() == kRoundSide);
  }
};

// Never empty: every round but the last is complete.
std::vector<_Round> _rounds(std::span<const QualifiedObservation> rows, const EvidenceRowTest& inA,
                            const EvidenceRowTest* inB, std::int64_t sinceMs, bool bAtOrBelowMtu = false);

struct NoWorseOptions {
  double bound = 0.03;
  bool loss = false;
  double minGain = 0.0;
  bool quartiles = true;
};
struct NoWorse {
  bool latencyMissing = false;
  bool ok = false;
  bool operator==(const NoWorse&) const = default;
};

// Whether the challenger rows are no worse than the reference rows.
NoWorse _noWorse(std::span<const QualifiedObservation> challenger,
                 std::span<const QualifiedObservation> reference, const EvidenceContext& context,
                 const NoWorseOptions& options = {});

double _median(std::vector<double> values);
double _quantile(std::vector<double> values, double q);
double _lossShare(std::span<const QualifiedObservation> rows);
std::vector<std::string> _keys(std::span<const QualifiedObservation> rows);
std::set<WitnessDirection> _attained(std::span<const QualifiedObservation> rows,
                                     const EvidenceContext& context);

template <class T>
std::vector<T> _lastN(std::span<const T> list, std::size_t n) {
  const std::size_t from = list.size() > n ? list.size() - n : 0;
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}
template <class T>
std::vector<T> _latest(const std::vector<T>& list) {
  return _lastN(std::span<const T>(list), 5);
}
template <class T>
std::vector<T> _lastOf(const std::vector<T>& list) {
  return _lastN(std::span<const T>(list), 8);
}

// The data path a lane itself carries (none for the lanes that can end on
// several, such as the other ports or the CDN).
std::optional<EffectiveDataPath> laneOwnPath(AutoLane lane) noexcept;

}  // namespace qb
