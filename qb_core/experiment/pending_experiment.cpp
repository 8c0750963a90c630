// The settlement of a pending experiment into an evidence row.

#include <boost/json/serialize.hpp>
#include <functional>

#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/optimizer/observation_evaluation.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {

namespace json = boost::json;

std::string_view name(ExperimentSkip skip) noexcept { return kExperimentSkipNames[static_cast<int>(skip)]; }
std::string_view name(ExperimentWait wait) noexcept { return kExperimentWaitNames[static_cast<int>(wait)]; }
std::string_view name(ExperimentRefusal refusal) noexcept {
  return kExperimentRefusalNames[static_cast<int>(refusal)];
}
std::string_view name(AutoStageNote note) noexcept { return kAutoStageNoteNames[static_cast<int>(note)]; }

// A settlement tries the stronger evidence first. With a usable pending experiment, the
// observation is joined to its two witnesses, and a row from that join is returned at once;
// otherwise the observation is evaluated alone.
SettledExperiment settleExperiment(const std::optional<PendingExperiment>& pending,
                                   const AutoObservation& observation, const EvidenceContext& context) {
  SessionCap cap;
  // The revision is the one noted at connect when there is a pending experiment, usable or not,
  // and the context's current one otherwise. Both evaluations below share it.
  cap.revision = pending ? pending->capRevisionAtConnect : context.cap.revision;
  SettledExperiment out;
  if (pending && pending->usable()) {
    EvidenceWitnesses witnesses;
    witnesses.bothDirectionsRequired = true;
    witnesses.download = pending->download;
    witnesses.upload = pending->upload;
    const EvidenceVerdict joined = evaluateObservation(observation, context, cap, witnesses);
    if (joined.row()) {
      out.row = joined.row();
      out.fromExperiment = true;
      return out;
    }
    // The reason the join was refused is kept even when the lone evaluation then yields a row; a
    // rejection of that second evaluation is not reported.
    out.rejection = joined.rejection();
  }
  EvidenceWitnesses none;
  none.bothDirectionsRequired = false;
  const EvidenceVerdict alone = evaluateObservation(observation, context, cap, none);
  out.row = alone.row();
  out.fromExperiment = false;
  return out;
}

}  // namespace qb
