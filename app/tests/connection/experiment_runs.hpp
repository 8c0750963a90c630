#pragma once

// The finished experiments the experiment glue's tests hand the controller:
// a clean two-direction result, the challenger it answers, and the run that
// kept it.

#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/testing/evidence_fixtures.hpp"

namespace qb::app::testing {

inline ExperimentTestResult glueCleanResult() {
  ExperimentTestResult r;
  r.download = qb::evidence_fixtures::witness(WitnessDirection::download);
  r.upload = qb::evidence_fixtures::witness(WitnessDirection::upload);
  r.downloadBytes = 50'000'000;
  r.uploadBytes = 50'000'000;
  return r;
}

inline AutoExperimentRequest glueChallenger() {
  AutoExperimentRequest r;
  r.purpose = AutoExperimentPurpose::challenger;
  r.pair = AutoCountCandidate{8, true};
  r.udpAccel = false;
  return r;
}

inline ExperimentRun glueKeptRun() {
  ExperimentRun run;
  run.result = glueCleanResult();
  run.pending = PendingExperiment{};
  return run;
}

}  // namespace qb::app::testing
