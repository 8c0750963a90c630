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

// The effective profile's UDP-active flag.
bool udpActiveOf(const QualifiedObservation& row) noexcept;
// The cap's limit in one direction.
const DirectionalLimit& capLimit(const EvidenceCap& cap, WitnessDirection direction) noexcept;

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

// The optimizer's building blocks of a comparison, for its own stages and
// their tests; nothing outside the optimizer names them.
namespace optimizer_detail {

// Observation time, then journal key.
bool byTime(const QualifiedObservation& a, const QualifiedObservation& b);

AutoCountCandidate pairOfRow(const QualifiedObservation& row);
// Steady bytes x 8000 / steady ms, in bit/s; none without a steady part.
std::optional<double> rate(const QualifiedObservation& row, WitnessDirection direction);

bool ranks(const QualifiedObservation& row, const AutoOptimizationInput& input, bool accel = false,
           bool waitedOnly = true);
bool waited(const QualifiedObservation& row);
EvidenceRowList newestPerSession(std::span<const QualifiedObservation> rows);
EvidenceRowList countRows(const AutoOptimizationInput& input);

struct Round {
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
std::vector<Round> rounds(std::span<const QualifiedObservation> rows, const EvidenceRowTest& inA,
                          const EvidenceRowTest* inB, std::int64_t sinceMs, bool bAtOrBelowMtu = false);

// Whether the challenger rows are no worse than the reference rows.
NoWorse noWorse(std::span<const QualifiedObservation> challenger,
                std::span<const QualifiedObservation> reference, const EvidenceContext& context,
                const NoWorseOptions& options = {});

double median(std::vector<double> values);
double quantile(std::vector<double> values, double q);
double lossShare(std::span<const QualifiedObservation> rows);
std::vector<std::string> keys(std::span<const QualifiedObservation> rows);
std::set<WitnessDirection> attained(std::span<const QualifiedObservation> rows,
                                    const EvidenceContext& context);

template <class T>
std::vector<T> lastN(std::span<const T> list, std::size_t n) {
  const std::size_t from = list.size() > n ? list.size() - n : 0;
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}
template <class T>
std::vector<T> latest(const std::vector<T>& list) {
  return lastN(std::span<const T>(list), 5);
}
template <class T>
std::vector<T> lastOf(const std::vector<T>& list) {
  return lastN(std::span<const T>(list), 8);
}

}  // namespace optimizer_detail

// The data path a lane itself carries (none for the lanes that can end on
// several, such as the other ports or the CDN).
std::optional<EffectiveDataPath> laneOwnPath(AutoLane lane) noexcept;

}  // namespace qb
