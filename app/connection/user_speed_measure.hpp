#pragma once

// The user speed test's offer, worked out from the driver's request, the
// lane of the session and its effective profile alone, so that the screens'
// offer can be checked without a controller.

#include <cstdint>
#include <optional>

#include "app/connection/view_records.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/experiment/speed_experiment.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb::app {

// Download plus upload bytes of the plan in whole MiB, rounded down.
std::int64_t userTestDataMiB(const ExperimentTestPlan& plan) noexcept;

// The offer for `request` on a session on `lane` with `effective`; none
// without a pair (a discovery sample has no profile to offer).
std::optional<AutoUserTestOffer> userTestOfferFor(const AutoExperimentRequest& request, AutoLane lane,
                                                  const std::optional<EffectiveTunnelProfile>& effective);

}  // namespace qb::app
