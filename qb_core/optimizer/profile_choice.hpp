#pragma once

// The optimizer's decision procedure: settle the current connection-count
// pair, guard against deciding on shaky ground, and walk the count ladder
// 8 -> 4 -> 2 one rung at a time on evidence. A challenger one rung down
// replaces the incumbent after a round it was no worse in, must pass a check
// round, and is retired with a growing backoff after two lost rounds.

#include <cstdint>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

inline constexpr int kAutoLadder[] = {8, 4, 2};
inline constexpr AutoCountCandidate kAutoDefaultPair{8, true};
inline constexpr std::int64_t kRetirementBackoffMs = 2'592'000'000;  // 30 days

namespace optimizer_detail {
// Half duplex with fewer than 4 connections.
bool halfBelowFloor(const AutoCountCandidate& pair) noexcept;
// The lane's listed pair for this one, capped at the lane's connection limit.
AutoCountCandidate snap(const AutoCountCandidate& pair, const AutoLaneCaps& caps);
// The lane lists the pair, allows its count and it is not half below 4.
bool listed(const AutoCountCandidate& pair, const AutoLaneCaps& caps);
}  // namespace optimizer_detail
// The pair is retired and its backoff has not run out.
bool retiredAt(const AutoIncumbentRecord& record, const AutoCountCandidate& pair, std::int64_t nowMs);

// The decision procedure under the power-saving rule.
AutoDecision chooseAutoProfile(const AutoOptimizationInput& input);

}  // namespace qb
