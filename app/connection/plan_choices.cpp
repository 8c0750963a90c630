/*
 * Turns the evidence gathered about a network into the stage profile and UDP acceleration a
 * connect will use. One input builder serves both the TCP lane and the restricted lanes, so the
 * optimizer sees the same kind of input for each. A decision comes back with a new learning value
 * instead of changing the one passed in, and the caller has to carry that value on or the
 * decision's record is lost. The remaining functions work on context keys: which other keys count
 * as the same network, which rates can seed a lane, and whether a user's earlier test request
 * still fits the present context.
 */
#include "app/connection/plan_choices.hpp"

#include <algorithm>

#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/optimizer/optimizer_experiment.hpp"
#include "qb_core/optimizer/profile_choice.hpp"

namespace qb::app {

namespace {

// The restricted lanes, in the order their choices are made.
constexpr AutoLane kRestrictedLanes[] = {AutoLane::restrictedRudp, AutoLane::restrictedDns,
                                         AutoLane::restrictedIcmp};

// The optimizer's input for one lane; evidence rows are of the context key,
// the incumbent, hint and UDP stability of the lane key.
AutoOptimizationInput laneInput(const AutoChoiceInputs& in, const EvidenceContext& context, AutoLane lane) {
  const std::string contextKey = context.key();
  const std::string laneKey = autoLaneContextKey(context, lane);
  AutoOptimizationInput input;
  input.context = context;
  // Without known capabilities the lane counts as unsupported, so missing data does not pass for
  // support.
  input.laneCaps = in.caps ? in.caps->lane(lane) : AutoLaneCaps::unsupported();
  input.lane = lane;
  input.rows = in.learning.evidence.query(contextKey);
  if (const AutoIncumbentState* state = in.learning.incumbents.find(laneKey)) {
    input.incumbent = state->record;
    input.rateHint = state->rateHint;
  }
  input.seedRates = autoSeedRatesFor(in.learning, laneKey, context.cpuClass);
  if (const AutoUdpStability* stability = in.learning.udpStability.find(laneKey))
    input.udpStability = *stability;
  if (in.ledger) {
    const std::vector<std::string> twins = autoContextTwinKeys(context);
    input.ledger =
        AutoLedgerView::of(*in.ledger, contextKey, context.isMetered(), LedgerClock{in.nowMs}, twins);
  }
  input.cap = context.cap;
  input.cpuSamples = in.samples;
  input.cpuSampleAge = in.sampleAge;
  input.tunnelTraffic = in.tunnelQuiet;
  // A restricted lane is always a candidate for UDP acceleration, never
  // starts with it and runs no experiment of its own.
  const bool tcp = lane == AutoLane::tcpPrimary;
  input.udpAccelCandidate = tcp ? in.udpCandidate : true;
  input.udpStartsOn = tcp && in.udpStartsOn;
  input.experimentsEnabled = tcp && in.experiments;
  input.stepUpWithoutMachineLoad = in.stepUpWithoutLoad;
  input.powerSaving = in.powerSaving;
  input.nowMs = in.nowMs;
  input.budgetSignals = in.signals;
  return input;
}

// The decision's record under `key`, the rate hint and its time kept.
AutoLearning withDecisionRecord(const AutoLearning& learning, const std::string& key,
                                const AutoDecision& decision) {
  // A decision without a record leaves the learning as it was, so an earlier incumbent under this
  // key survives.
  if (!decision.record) return learning;
  AutoIncumbentState state;
  if (const AutoIncumbentState* old = learning.incumbents.find(key)) state = *old;
  state.record = decision.record;
  return learning.withIncumbent(key, std::move(state));
}

}  // namespace

TcpProfileChoice chooseTcpProfile(const AutoChoiceInputs& in,
                                  const std::function<void(const AutoTestBudget&)>& onBudget) {
  // With no context there is no key to look up or store evidence under: the default stages are
  // used, the budget callback is not called and the learning comes back unchanged.
  if (!in.context) {
    AutoStageProfile profile = kDefaultStageProfile;
    profile.udpAccel = in.udpStartsOn;
    return {std::nullopt, profile, in.learning};
  }
  const AutoOptimizationInput input = laneInput(in, *in.context, AutoLane::tcpPrimary);
  // The budget is reported from the very input the choice is made from, and before it, so both
  // rest on the same evidence.
  if (onBudget) onBudget(autoBudgetOf(input));
  AutoDecision decision = chooseAutoProfile(input);
  AutoStageProfile profile = decision.profile;
  // A user test of a restricted lane leaves the TCP stages to the optimizer.
  if (in.userTest && in.userTest->lane == AutoLane::tcpPrimary && in.userTest->pair) {
    // Only the profile to run is replaced. The returned decision and the stored record stay the
    // optimizer's own, so the user's pair is not recorded here as the incumbent.
    profile = optimizer_detail::profileOf(*in.userTest->pair, in.userTest->udpAccel);
  }
  AutoLearning learning = withDecisionRecord(in.learning, in.context->key(), decision);
  return {std::move(decision), profile, std::move(learning)};
}

AutoStageProfile planTcpProfile(const AutoStageProfile& profile, const std::optional<AutoDecision>& decision,
                                bool experimentMayRun, bool userTestAsked) {
  // The profile may carry an experiment's stages. When neither an experiment nor a user test may
  // run, the plan falls back to the decision's incumbent; without a decision there is none, and
  // the profile stands.
  if (experimentMayRun || userTestAsked || !decision) return profile;
  return decision->incumbentProfile();
}

RestrictedUdpChoice chooseRestrictedUdpAccel(const AutoChoiceInputs& in, bool experimentMayRun) {
  RestrictedUdpChoice out{{}, {}, in.learning};
  if (!in.context || !in.udpCandidate || !in.caps) return out;
  for (const AutoLane lane : kRestrictedLanes) {
    const AutoLaneCaps& laneCaps = in.caps->lane(lane);
    if (!laneCaps.supported || !laneCaps.udpAccel.value_or(false)) continue;
    AutoChoiceInputs laneIn = in;
    // Each lane starts from the learning the lanes before it left, so the records add up over the
    // loop.
    laneIn.learning = out.learning;
    const AutoDecision decision = chooseAutoProfile(laneInput(laneIn, *in.context, lane));
    // The order of precedence is a user test of this very lane, then the optimizer's profile if an
    // experiment may run, then the incumbent's setting.
    bool udp = decision.incumbentUdpAccel;
    if (in.userTest && in.userTest->lane == lane) {
      udp = in.userTest->udpAccel;
    } else if (experimentMayRun) {
      udp = decision.profile.udpAccel;
    }
    if (udp) out.lanes.insert(lane);
    // Bounded as every incumbent map is: the newest last, the oldest dropped.
    out.learning = withDecisionRecord(out.learning, autoLaneContextKey(*in.context, lane), decision);
    out.decisions.emplace(lane, decision);
  }
  return out;
}

// The keys the same network may also be stored under, without its own key and without repeats. For
// route digest A with twin B and a known CPU class, the result is A with class unknown, B with the
// known class, then B with class unknown. If the class is already unknown, only B's key remains.
std::vector<std::string> autoContextTwinKeys(const EvidenceContext& context) {
  const std::string own = context.key();
  std::vector<std::string> digests{context.routeDigest};
  digests.insert(digests.end(), context.twinRouteDigests.begin(), context.twinRouteDigests.end());
  std::vector<std::string> keys;
  const auto add = [&](std::string key) {
    if (key != own && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  for (const auto& digest : digests) {
    const EvidenceContext twin = context.withRouteDigest(digest);
    if (digest != context.routeDigest) add(twin.key());
    if (context.cpuClass != CpuCapacityClass::unknown)
      add(twin.withCpuClass(CpuCapacityClass::unknown).key());
  }
  return keys;
}

std::optional<AutoRates> autoSeedRatesFor(const AutoLearning& learning, std::string_view key,
                                          CpuCapacityClass cpuClass) {
  // A lane with a rate hint of its own needs no seed from its neighbours.
  if (const AutoIncumbentState* own = learning.incumbents.find(key); own && own->rateHint)
    return std::nullopt;
  const auto network = autoLaneNetworkKey(key);
  if (!network) return std::nullopt;
  std::optional<AutoRates> best;
  std::int64_t bestAt = 0;
  for (const auto& [k, state] : learning.incumbents) {
    if (k == key || !state.rateHint) continue;
    bool matches = autoLaneNetworkKey(k) == network;
    if (!matches && cpuClass != CpuCapacityClass::unknown) {
      // A key stored under another CPU class can still match once it is rewritten to the present
      // class; a key that cannot be rewritten does not match.
      const auto adopted = autoKeyWithCpuClass(k, cpuClass);
      matches = adopted && autoLaneNetworkKey(*adopted) == network;
    }
    if (!matches) continue;
    const std::int64_t at = state.rateHintAtMs.value_or(0);
    // The newest hint wins, and a hint without a time counts as 0. With times 100, 300 and 300,
    // the later of the two 300s in map order is taken.
    if (!best || at >= bestAt) {
      best = state.rateHint;
      bestAt = at;
    }
  }
  return best;
}

std::optional<CpuCapacityClass> cpuClassNamed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The index in the name table is cast straight to the enum, so the table must keep the order of
  // the enum's values. The match is exact, and an unlisted name gives none.
  for (std::size_t i = 0; i < std::size(kCpuCapacityClassNames); ++i)
    if (kCpuCapacityClassNames[i] == *text) return static_cast<CpuCapacityClass>(i);
  return std::nullopt;
}

CpuCapacityClass cpuClassFor(const std::optional<CpuSampleV1>& sample,
                             std::optional<CpuCapacityClass> remembered) {
  const CpuCapacityClass own = cpuCapacityClassOfSample(sample ? &*sample : nullptr);
  // A class measured from the sample beats the remembered one, which only fills in for unknown.
  if (own != CpuCapacityClass::unknown) return own;
  return remembered.value_or(CpuCapacityClass::unknown);
}

std::string adoptedContextKey(std::string_view key, std::optional<CpuCapacityClass> cpuClass) {
  if (cpuClass) {
    if (auto adopted = autoKeyWithCpuClass(key, *cpuClass)) return std::move(*adopted);
  }
  return std::string(key);
}

bool userTestStillWanted(std::int64_t askedAtMs, std::int64_t nowMs) {
  const std::int64_t age = nowMs - askedAtMs;
  // The window is half open: age 0 passes, an age equal to the limit does not. A negative age, as
  // after the clock was set back, is refused too.
  return age >= 0 && age < kUserTestRideMs;
}

std::optional<AutoExperimentRequest> userTestRiding(std::int64_t askedAtMs, std::string_view askedKey,
                                                    const AutoExperimentRequest& request,
                                                    const std::optional<EvidenceContext>& context,
                                                    std::optional<CpuCapacityClass> remembered,
                                                    std::int64_t nowMs) {
  if (!context || !userTestStillWanted(askedAtMs, nowMs)) return std::nullopt;
  const std::string key = adoptedContextKey(askedKey, remembered);
  if (key != context->key()) {
    // The twins are compared with the key as it was asked, not the adopted one. A test asked while
    // the CPU class was unknown thus still rides after the class becomes known, since the
    // unknown-class key is then among the twins.
    const std::vector<std::string> twins = autoContextTwinKeys(*context);
    if (std::find(twins.begin(), twins.end(), askedKey) == twins.end()) return std::nullopt;
  }
  return request;
}

}  // namespace qb::app
