#pragma once

// The pure rules of the session notes that the screens and the learning
// share: the tally key of the acceleration-pressure note and the stage note
// of an Automatic plan's event.

#include <optional>
#include <string>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/optimizer/evidence_context.hpp"

namespace qb::app {

// The context's lane key for the lane the run connected on: the primary TCP
// lane and the three restricted lanes count as themselves, anything else
// (or none) as the primary TCP lane.
std::string accelTallyKey(const EvidenceContext& context, std::optional<AutoLane> lane);

// The stage note the status block shows for the plan's latest event: none
// for no event, a "planEnded" event or one without a lane.
std::optional<AutoStageNote> stageNoteOf(const std::optional<AutoEvent>& event);

}  // namespace qb::app
