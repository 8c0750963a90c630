#pragma once

// What goes into one optimizer decision and what comes out: the input
// record, the reasons and confidence a decision reports, the experiment it
// may ask for and the decision itself. The optimizer is a pure function of
// the input; the wall time comes in it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"
#include "qb_core/optimizer/test_budget.hpp"

namespace qb {

// Why a decision came out as it did, in the order the reasons arose.
enum class AutoReason {
  policyRevisionMismatch,
  incumbentSnapped,
  halfRaised,
  halfDropped,
  noCandidates,
  grantBelowRequest,
  unlistedEffective,
  capMismatch,
  capUnknown,
  coldReference,
  powerSaving,
  otherLoadDefers,
  cpuPressureTunnelTraffic,
  cpuPressurePrefersFewer,
  targetsAttained,
  halfMigrated,
  promotionCheck,
  promotionConfirmed,
  checkUnjudged,
  demoted,
  notRankable,
  ladderBottom,
  challengerNotListed,
  challengerRetired,
  promoted,
  roundFailed,
  roundInProgress,
  latencyMissing,
  countRecheckDue,
  countRecheckDrift,
  countRecheck,
  countRecheckConfirmed,
  countRecheckExpired,
  stepUpNotAvailableV1,
  stepUpBlockedCpu,
  udpAccelIncumbent,
  udpAccelStartsOn,
  udpAccelNotActive,
  udpAccelDemoted,
  udpAccelBlockedCpu,
  udpAccelLessStable,
  udpAccelStabilityChecked,
  udpAccelConfirmed,
  udpAccelRechallenge,
  udpAccelRoundExpired,
  udpAccelExposureHold,
  udpAccelRetired,
  udpAccelPromoted,
  udpAccelRoundDropped,
  udpAccelOffered,
  baselineNeeded,
  challengerOffered,
  incumbentKept,
  rateHintAboveRows,
  ratesSeeded,
  ratesUnknown,
  budgetCannotFit,
  ledgerExhausted,
  meteredLimitUnknown,
  userTestNeeded,
  floorEstimateProbe,
};
inline constexpr std::string_view kAutoReasonNames[] = {
    "policyRevisionMismatch",
    "incumbentSnapped",
    "halfRaised",
    "halfDropped",
    "noCandidates",
    "grantBelowRequest",
    "unlistedEffective",
    "capMismatch",
    "capUnknown",
    "coldReference",
    "powerSaving",
    "otherLoadDefers",
    "cpuPressureTunnelTraffic",
    "cpuPressurePrefersFewer",
    "targetsAttained",
    "halfMigrated",
    "promotionCheck",
    "promotionConfirmed",
    "checkUnjudged",
    "demoted",
    "notRankable",
    "ladderBottom",
    "challengerNotListed",
    "challengerRetired",
    "promoted",
    "roundFailed",
    "roundInProgress",
    "latencyMissing",
    "countRecheckDue",
    "countRecheckDrift",
    "countRecheck",
    "countRecheckConfirmed",
    "countRecheckExpired",
    "stepUpNotAvailableV1",
    "stepUpBlockedCpu",
    "udpAccelIncumbent",
    "udpAccelStartsOn",
    "udpAccelNotActive",
    "udpAccelDemoted",
    "udpAccelBlockedCpu",
    "udpAccelLessStable",
    "udpAccelStabilityChecked",
    "udpAccelConfirmed",
    "udpAccelRechallenge",
    "udpAccelRoundExpired",
    "udpAccelExposureHold",
    "udpAccelRetired",
    "udpAccelPromoted",
    "udpAccelRoundDropped",
    "udpAccelOffered",
    "baselineNeeded",
    "challengerOffered",
    "incumbentKept",
    "rateHintAboveRows",
    "ratesSeeded",
    "ratesUnknown",
    "budgetCannotFit",
    "ledgerExhausted",
    "meteredLimitUnknown",
    "userTestNeeded",
    "floorEstimateProbe",
};
inline constexpr std::size_t kAutoReasonCount = std::size(kAutoReasonNames);
std::string_view name(AutoReason reason) noexcept;

enum class AutoConfidence { none, baseline, compared };
inline constexpr std::string_view kAutoConfidenceNames[] = {"none", "baseline", "compared"};
std::string_view name(AutoConfidence confidence) noexcept;

enum class AutoExperimentPurpose { discovery, baseline, challenger };
inline constexpr std::string_view kAutoExperimentPurposeNames[] = {"discovery", "baseline", "challenger"};
std::string_view name(AutoExperimentPurpose purpose) noexcept;

struct AutoOptimizationInput {
  EvidenceContext context;
  AutoLaneCaps laneCaps;
  AutoLane lane = AutoLane::tcpPrimary;
  std::vector<QualifiedObservation> rows;  // of the context key, oldest first
  std::optional<AutoIncumbentRecord> incumbent;
  std::vector<CpuSampleV1> cpuSamples;  // oldest first
  std::optional<CpuSampleAge> cpuSampleAge;
  std::optional<bool> tunnelTraffic;
  AutoLedgerView ledger;
  EvidenceCap cap;
  std::optional<AutoRates> rateHint;
  std::optional<AutoRates> seedRates;
  bool udpAccelCandidate = false;
  bool udpStartsOn = false;
  std::optional<AutoUdpStability> udpStability;
  bool experimentsEnabled = false;
  bool stepUpWithoutMachineLoad = false;
  bool powerSaving = false;
  std::int64_t nowMs = 0;
  AutoBudgetSignals budgetSignals;

  // The context's metered flag when set, else whether it is cellular.
  bool metered() const noexcept { return context.isMetered(); }
};

struct AutoExperimentRequest {
  static constexpr std::int64_t kFlows = 8;

  AutoExperimentPurpose purpose = AutoExperimentPurpose::discovery;
  std::optional<AutoCountCandidate> pair;  // none for discovery
  std::int64_t flows = kFlows;
  std::optional<AutoRates> rates;  // none for discovery
  std::optional<std::int64_t> downloadLimitBps;
  std::optional<std::int64_t> uploadLimitBps;
  bool metered = false;
  std::int64_t bytes = 0;  // both directions
  bool userOnly = false;
  bool udpAccel = false;
  bool udpWait = false;
  AutoLane lane = AutoLane::tcpPrimary;
  bool rolling = false;
  std::int64_t dailyBytes = 0;

  // "AutoExperimentRequest(challenger, AutoRates(...), 1000 B, restricted.rudp, UDP, user only)"
  std::string toString() const;
  bool operator==(const AutoExperimentRequest&) const = default;
};

namespace optimizer_detail {
// The same input without the power-saving constraint.
AutoOptimizationInput unconstrained(const AutoOptimizationInput& input);
// The stage profile every decision returns: the pair's count and half flag,
// QoS off, MTU 1400, compression off, one second between connections.
AutoStageProfile profileOf(const AutoCountCandidate& pair, bool udp = false) noexcept;
}  // namespace optimizer_detail

struct AutoDecision {
  AutoStageProfile profile;
  AutoCountCandidate pair;
  std::optional<AutoExperimentRequest> experiment;
  std::vector<AutoReason> reasons;
  std::vector<std::string> evidenceKeys;  // sorted, each once
  AutoConfidence confidence = AutoConfidence::none;
  std::optional<AutoIncumbentRecord> record;
  bool incumbentUdpAccel = false;
  bool udpAccelTurn = false;

  AutoStageProfile incumbentProfile() const noexcept {
    return optimizer_detail::profileOf(pair, incumbentUdpAccel);
  }
  // "AutoDecision(8/half/UDP, udpAccelIncumbent, incumbentKept)"
  std::string toString() const;
  friend bool operator==(const AutoDecision&, const AutoDecision&);
};

using AutoProfileChooser = std::function<AutoDecision(const AutoOptimizationInput&)>;

// The power-saving rule over a decision procedure: under power saving no
// automatic test starts, but a test that would have been user-only anyway
// is still offered.
AutoDecision chooseAutoProfileWith(const AutoOptimizationInput& input, const AutoProfileChooser& choose);

}  // namespace qb
