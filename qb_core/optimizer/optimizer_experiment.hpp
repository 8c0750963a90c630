#pragma once

// The speed experiment a decision asks for: its expected rates and bytes,
// or a reason why none may run (rates unknown, the day's budget or ledger
// spent, or more bytes than an automatic test may use, when only a
// user-started test is offered). A floor estimate gets a smaller probe.

#include <cstdint>
#include <optional>
#include <vector>

#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb {

inline constexpr std::int64_t kDiscoverySampleBytes = 8'388'608;
inline constexpr double kRateHintTolerance = 1.25;

// The rates that size the test budget: the newest plain rows' medians (not
// below a firm rate hint), else the hint, else seeded rates off a metered
// network.
std::optional<AutoRates> autoMeasuredRates(const AutoOptimizationInput& input);
AutoTestBudget autoBudgetOf(const AutoOptimizationInput& input);
namespace optimizer_detail {
std::int64_t bytesLeft(const AutoOptimizationInput& input, const AutoTestBudget& budget);

// Appends its reasons to `reasons`.
std::optional<AutoExperimentRequest> experiment(AutoExperimentPurpose purpose,
                                                const std::optional<AutoCountCandidate>& pair,
                                                std::span<const QualifiedObservation> rows,
                                                const AutoOptimizationInput& input,
                                                std::vector<AutoReason>& reasons, bool udpAccel = false,
                                                bool udpWait = false);

// `sized`: the request as it would be asked for the full floor rates, with
// its need as `bytes`; `left`: the bytes left today.
std::optional<AutoExperimentRequest> floorProbe(const AutoExperimentRequest& sized,
                                                const AutoOptimizationInput& input,
                                                const AutoTestBudget& budget, std::int64_t left,
                                                std::vector<AutoReason>& reasons);
}  // namespace optimizer_detail

}  // namespace qb
