#pragma once

// Whether the incumbent keeps UDP acceleration: the flags every decision
// starts from, the UDP state helpers, and the stability test with its
// one-sided Fisher test.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

inline constexpr std::int64_t kUdpDayMs = 86'400'000;
inline constexpr std::int64_t kUdpWeekMs = 604'800'000;
inline constexpr std::int64_t kUdpMonthMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kUdpStabilityBlock = 10;

// The UDP state is blocked until a time still ahead.
bool blockedAt(const AutoUdpState& state, std::int64_t nowMs) noexcept;
namespace optimizer_detail {
AutoUdpState onPair(const AutoUdpState& state, const AutoCountCandidate& pair);
}  // namespace optimizer_detail

// The outcomes with that accel flag, one of the given outcomes and atMs at
// or after sinceMs, oldest first. An absent record counts as empty.
std::vector<AutoUdpOutcomeRecord> udpOutcomesOf(const std::optional<AutoUdpStability>& stability, bool accel,
                                                const std::set<AutoUdpOutcome>& outcomes,
                                                std::int64_t sinceMs = 0);

// Whether accelerated sessions were unstable more often than plain ones:
// at least 10 outcomes a side, a share at least 0.1 higher and a one-sided
// Fisher probability below 0.05. `block`: judge only the oldest ten
// accelerated outcomes since accelSinceMs.
bool lessStable(const std::optional<AutoUdpStability>& stability, std::int64_t accelSinceMs = 0,
                bool block = false);

// The probability that at least a of the a + b unstable outcomes fall among
// the A accelerated ones, drawn without replacement; at most 1.
double fisherOneSided(std::int64_t a, std::int64_t A, std::int64_t b, std::int64_t B);

// The flags of one decision.
struct UdpFlags {
  bool udpLane = false;    // the platform starts the TCP primary lane with it
  bool mayUdp = false;     // UDP acceleration may be used at all
  bool startOn = false;    // it starts on in this decision
  bool keepUdp = false;    // the incumbent keeps it
  bool startedOn = false;  // ...because of the starts-on rule
};
namespace optimizer_detail {
UdpFlags udpFlags(const AutoOptimizationInput& input, const AutoCountCandidate& pair);
}  // namespace optimizer_detail

}  // namespace qb
