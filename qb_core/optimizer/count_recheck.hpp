#pragma once

// The count re-check: an incumbent connection count confirmed long ago, or
// whose recent sessions got slower than when it was confirmed, runs one more
// round against the pair it replaced. Worse by more than 5 % and the
// previous pair comes back; otherwise the re-check is confirmed with fresh
// figures and the next one by age comes later each time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qb_core/optimizer/evidence_rounds.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

inline constexpr double kRecheckDriftFactor = 0.85;
inline constexpr std::size_t kRecheckDriftWindow = 5;
inline constexpr std::int64_t kRecheckBackstopMs = 2'592'000'000;   // 30 days
inline constexpr std::int64_t kRecheckRoundExpiryMs = 604'800'000;  // 7 days
inline constexpr double kRecheckBound = 0.05;

// The rates of one row.
struct AutoRateFigure {
  std::int64_t atMs = 0;
  double downBps = 0;
  double upBps = 0;
};

std::optional<AutoRecheckTrigger> autoCountRecheckDue(std::int64_t nowMs,
                                                      std::span<const AutoRateFigure> figures,
                                                      std::int64_t sinceMs,
                                                      const std::optional<AutoCountRecheck>& recheck);

namespace optimizer_detail {
// Confirmed figures: the medians of the rows' rates, rounded half away from
// zero; none in a direction where no row gives a rate.
AutoCountRecheck recheckFigures(std::span<const QualifiedObservation> rows, std::int64_t confirmedAtMs,
                                std::int64_t times);
}  // namespace optimizer_detail

// The named values of a record copy; an absent one keeps the field.
struct IncumbentChanges {
  std::optional<AutoCountCandidate> pair{};
  std::optional<std::vector<AutoCountCandidate>> previous{};
  std::optional<std::int64_t> sinceMs{};
  std::optional<std::vector<std::string>> promotionKeys{};
  std::optional<std::vector<AutoCountCandidate>> retired{};
  std::optional<std::vector<std::pair<AutoCountCandidate, AutoRetirement>>> retiredUntil{};
  std::optional<AutoUdpState> udp{};
  std::optional<AutoCountRecheck> recheck{};
  bool clearRecheck = false;
};

namespace optimizer_detail {
// `previous` and `retired` keep their last 8 entries, `retiredUntil` only
// pairs still retired.
AutoIncumbentRecord copy(const AutoIncumbentRecord& record, const IncumbentChanges& changes);
// Retires p until 30, 60, 120, 240, then 480 days from now, then copies.
AutoIncumbentRecord retire(const AutoIncumbentRecord& record, const AutoCountCandidate& p, std::int64_t nowMs,
                           std::int64_t sinceMs, IncumbentChanges changes = {});
}  // namespace optimizer_detail

// What the re-check stage needs of the decision in progress.
struct RecheckStageArgs {
  AutoCountCandidate pair;                         // the current (incumbent) pair
  std::span<const QualifiedObservation> pairRows;  // the current pair's rows, in order
  std::span<const QualifiedObservation> ranked;    // the ranked rows
  AutoCountCandidate previous;                     // the last previous pair, snapped to the lane
  bool udpOn = false;                              // the incumbent runs with UDP acceleration
  // Moves the UDP state to a new pair; none leaves the record as it is.
  std::function<AutoIncumbentRecord(const AutoIncumbentRecord&, const AutoCountCandidate&)> withUdpOn;
};

struct RecheckStage {
  AutoIncumbentRecord working;
  bool changed = false;
  bool compared = false;                         // a comparison was judged...
  std::vector<std::string> keys;                 // ...on these rows
  std::optional<AutoDecision> decision;          // the demotion, when the incumbent lost
  bool open = false;                             // the re-check stays open...
  std::optional<optimizer_detail::Round> round;  // ...with this round in progress (none when just opened)
  AutoCountCandidate challenger;                 // the pair the open re-check tests
};

namespace optimizer_detail {
// The stage for a working record with at least one previous pair; appends
// its reasons.
RecheckStage recheckStage(const AutoOptimizationInput& input, const AutoIncumbentRecord& working,
                          const RecheckStageArgs& args, std::vector<AutoReason>& reasons);
}  // namespace optimizer_detail

}  // namespace qb
