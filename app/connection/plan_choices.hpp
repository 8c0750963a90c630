#pragma once

// The optimizer's choices for one plan: the TCP profile of the plan's TCP
// stages and the restricted lanes that get UDP acceleration. The decisions
// are the optimizer's (`chooseAutoProfile`); these functions assemble its
// input from this account's learning and keep what the answers change.
// Pure functions of their inputs.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/optimizer/test_budget.hpp"

namespace qb::app {

// What both choices read.
struct AutoChoiceInputs {
  AutoBudgetSignals signals;
  const AutoCapsV1* caps = nullptr;
  std::optional<EvidenceContext> context;
  bool experiments = false;
  std::optional<CpuSampleAge> sampleAge;
  std::vector<CpuSampleV1> samples;
  bool stepUpWithoutLoad = false;
  std::optional<bool> tunnelQuiet;
  std::optional<AutoExperimentRequest> userTest;
  std::optional<ExperimentLedger> ledger;  // none: nothing left to spend
  std::int64_t nowMs = 0;
  bool powerSaving = false;
  AutoLearning learning;
  bool udpCandidate = false;
  bool udpStartsOn = false;
};

struct TcpProfileChoice {
  std::optional<AutoDecision> decision;
  AutoStageProfile profile;
  AutoLearning learning;
};
// The budget callback receives the day's test budget, only with a context.
// Only a user test of `tcpPrimary` that names a pair sets the profile.
TcpProfileChoice chooseTcpProfile(const AutoChoiceInputs& in,
                                  const std::function<void(const AutoTestBudget&)>& onBudget);

// The chosen profile while an experiment may run, a user test is asked or
// there is no decision; else the decision's incumbent profile.
AutoStageProfile planTcpProfile(const AutoStageProfile& profile, const std::optional<AutoDecision>& decision,
                                bool experimentMayRun, bool userTestAsked);

struct RestrictedUdpChoice {
  std::map<AutoLane, AutoDecision> decisions;
  std::set<AutoLane> lanes;
  AutoLearning learning;
};
RestrictedUdpChoice chooseRestrictedUdpAccel(const AutoChoiceInputs& in, bool experimentMayRun);

// The keys of the same context under its twin route digests and without its
// CPU class, in that order, each once, without its own key.
std::vector<std::string> autoContextTwinKeys(const EvidenceContext& context);

// The newest rate hint of another state on the same network, unless the key
// has its own hint.
std::optional<AutoRates> autoSeedRatesFor(const AutoLearning& learning, std::string_view key,
                                          CpuCapacityClass cpuClass);

// The class of that name; none for none or a name that is no class.
std::optional<CpuCapacityClass> cpuClassNamed(std::optional<std::string_view> text);

// The class of the sample when it is known; else the remembered one, else
// `unknown`.
CpuCapacityClass cpuClassFor(const std::optional<CpuSampleV1>& sample,
                             std::optional<CpuCapacityClass> remembered);

// A context or lane key of class "unknown" under the known class given;
// every other key (and any key without a known class) unchanged.
std::string adoptedContextKey(std::string_view key, std::optional<CpuCapacityClass> cpuClass);

// A pending user test is still wanted for less than 120 s after it was
// asked for, and never for a time before it.
inline constexpr std::int64_t kUserTestRideMs = 120'000;
bool userTestStillWanted(std::int64_t askedAtMs, std::int64_t nowMs);

// The request of the pending user test when it rides on a plan of this
// context: still wanted, and asked for this context's key (its class
// adopted) or for one of its twin keys. None without a context.
std::optional<AutoExperimentRequest> userTestRiding(std::int64_t askedAtMs, std::string_view askedKey,
                                                    const AutoExperimentRequest& request,
                                                    const std::optional<EvidenceContext>& context,
                                                    std::optional<CpuCapacityClass> remembered,
                                                    std::int64_t nowMs);

}  // namespace qb::app
