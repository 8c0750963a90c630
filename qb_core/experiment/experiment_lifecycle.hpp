#pragma once

// One speed experiment from the optimizer's request to evidence: the check
// that the live session can carry it, the reservation in the ledger (stored
// before anything moves), the caller's gate, the test plan and its run, the
// settlement on a fresh read of the ledger, the next rate hint, and the
// pending record (kept in the learning) settled by the session's journal
// entry.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/experiment/speed_experiment.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/optimizer/pending_experiment.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb {

enum class ExperimentSkip {
  userOnly,
  notTcpPrimary,
  effectiveUnknown,
  pairNotApplied,
  udpNotActive,
  carrierNotTcp,
  notFullyUp,
  ledgerRefused,
  ledgerNotStored,
  gateClosed,
  testFailed,
};
inline constexpr std::string_view kExperimentSkipNames[] = {
    "userOnly",   "notTcpPrimary", "effectiveUnknown", "pairNotApplied", "udpNotActive", "carrierNotTcp",
    "notFullyUp", "ledgerRefused", "ledgerNotStored",  "gateClosed",     "testFailed"};
std::string_view name(ExperimentSkip skip) noexcept;

enum class ExperimentWait { go, tooSoon, demand, busy };
inline constexpr std::string_view kExperimentWaitNames[] = {"go", "tooSoon", "demand", "busy"};
std::string_view name(ExperimentWait wait) noexcept;

enum class ExperimentRefusal { otherLoad, cpuRoom, dailyLimit };
inline constexpr std::string_view kExperimentRefusalNames[] = {"otherLoad", "cpuRoom", "dailyLimit"};
std::string_view name(ExperimentRefusal refusal) noexcept;

enum class AutoStageNote { usual, restricted, cdn };
inline constexpr std::string_view kAutoStageNoteNames[] = {"usual", "restricted", "cdn"};
std::string_view name(AutoStageNote note) noexcept;

struct SettledExperiment {
  std::optional<QualifiedObservation> row;
  bool fromExperiment = false;
  std::optional<EvidenceRejection> rejection;
};

struct ExperimentRun {
  ExperimentLedger ledger;
  std::optional<ExperimentSkip> skip;
  std::optional<LedgerRefusal> refusal;
  std::optional<ExperimentTestResult> result;
  std::optional<PendingExperiment> pending;
  std::optional<AutoRates> rateHint;
};

using ExperimentGate = std::function<boost::asio::awaitable<bool>()>;
using ExperimentLedgerSave = std::function<boost::asio::awaitable<void>(const ExperimentLedger&)>;
using ExperimentLedgerReload = std::function<boost::asio::awaitable<ExperimentLedger>()>;
using ExperimentRunner = std::function<boost::asio::awaitable<ExperimentTestResult>(ExperimentTestPlan)>;

// Why the live session cannot carry the experiment, or none.
std::optional<ExperimentSkip> experimentSessionCheck(const AutoExperimentRequest& request,
                                                     AutoLane sessionLane,
                                                     const std::optional<EffectiveTunnelProfile>& effective);

// The plan builders' UDP wait, for them and their tests; nothing else names it.
namespace experiment_detail {
std::optional<UdpPathWait> udpWaitOf(const AutoExperimentRequest& request);
}  // namespace experiment_detail

ExperimentTestPlan experimentPlanFor(const AutoExperimentRequest& request,
                                     const ExperimentReservation& reservation, ExperimentAfterWait afterWait);
ExperimentTestPlan experimentPlanForUser(
    const AutoExperimentRequest& request, ExperimentAfterWait afterWait = {},
    const std::optional<ExperimentReservation>& reservation = std::nullopt);

std::optional<AutoRates> nextRateHint(const AutoExperimentRequest& request, const ExperimentTestPlan& plan,
                                      const ExperimentTestResult& result);

struct AutoExperimentArgs {
  ExperimentAfterWait afterWait;
  std::optional<std::string> capRevisionAtConnect;
  EvidenceContext context;
  std::optional<EffectiveTunnelProfile> effective;
  ExperimentGate gate;
  AutoIntent intent;
  AutoLane lane = AutoLane::tcpPrimary;
  ExperimentLedger ledger;
  LedgerClock clock;
  ExperimentLedgerSave save;
  std::string planId;
  ExperimentLedgerReload reload;
  AutoExperimentRequest request;
  std::string reservationId;
  ExperimentRunner runTest;
  bool userStarted = false;
};

// Never throws: every failure becomes a skip.
boost::asio::awaitable<ExperimentRun> runAutoExperiment(AutoExperimentArgs args);

SettledExperiment settleExperiment(const std::optional<PendingExperiment>& pending,
                                   const AutoObservation& observation, const EvidenceContext& context);

}  // namespace qb
