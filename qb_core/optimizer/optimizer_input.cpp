/*
 * Supplies the text forms and equality of the optimizer's records, and wraps a decision procedure
 * with the power-saving rule. The chooser is passed in and may run twice on one input: once as
 * given, and once on a copy with power saving cleared. The name lookups index their tables by enum
 * value, so each table must keep the order of its enum.
 */
#include "qb_core/optimizer/optimizer_input.hpp"

#include <algorithm>

namespace qb {

// The count is taken from the name table, not from the enum. A new reason needs an enumerator, a
// name at the same position, and a new number here.
static_assert(kAutoReasonCount == 61);

std::string_view name(AutoReason reason) noexcept { return kAutoReasonNames[static_cast<int>(reason)]; }
std::string_view name(AutoConfidence confidence) noexcept {
  return kAutoConfidenceNames[static_cast<int>(confidence)];
}
std::string_view name(AutoExperimentPurpose purpose) noexcept {
  return kAutoExperimentPurposeNames[static_cast<int>(purpose)];
}

AutoOptimizationInput optimizer_detail::unconstrained(const AutoOptimizationInput& input) {
  AutoOptimizationInput copy = input;
  copy.powerSaving = false;
  return copy;
}

std::string AutoExperimentRequest::toString() const {
  std::string out = "AutoExperimentRequest(" + std::string(name(purpose)) + ", " +
                    (rates ? rates->toString() : std::string("null")) + ", " + std::to_string(bytes) + " B";
  // The usual lane and the flags that are off are left out, so a plain request prints only
  // purpose, rates and bytes.
  if (lane != AutoLane::tcpPrimary) out += ", " + std::string(wireName(lane));
  if (udpAccel) out += ", UDP";
  if (udpWait) out += ", UDP wait";
  if (userOnly) out += ", user only";
  return out + ")";
}

AutoStageProfile optimizer_detail::profileOf(const AutoCountCandidate& pair, bool udp) noexcept {
  AutoStageProfile p;
  p.count = pair.count;
  p.half = pair.half;
  p.udpAccel = udp;
  p.qos = false;
  p.mtu = 1400;
  p.compression = false;
  p.intervalSec = 1;
  return p;
}

std::string AutoDecision::toString() const {
  std::string out = "AutoDecision(" + std::to_string(profile.count) + "/" + (profile.half ? "half" : "full");
  if (profile.udpAccel) out += "/UDP";
  for (AutoReason r : reasons) out += ", " + std::string(name(r));
  return out + ")";
}

bool operator==(const AutoDecision& a, const AutoDecision& b) {
  return a.profile == b.profile && a.pair == b.pair && a.experiment == b.experiment &&
         a.reasons == b.reasons && a.evidenceKeys == b.evidenceKeys && a.confidence == b.confidence &&
         a.record == b.record && a.incumbentUdpAccel == b.incumbentUdpAccel &&
         a.udpAccelTurn == b.udpAccelTurn;
}

// The second run happens only if the first decision itself reports powerSaving; the input flag
// alone is not enough.
AutoDecision chooseAutoProfileWith(const AutoOptimizationInput& input, const AutoProfileChooser& choose) {
  AutoDecision d = choose(input);
  if (!input.powerSaving ||
      std::find(d.reasons.begin(), d.reasons.end(), AutoReason::powerSaving) == d.reasons.end())
    return d;
  AutoDecision e = choose(optimizer_detail::unconstrained(input));
  // An experiment that could start automatically without power saving is not passed on; the first
  // decision is returned as it was.
  if (!e.experiment || !e.experiment->userOnly) return d;
  // Only the experiment comes from the unconstrained run. Profile, pair, evidence and confidence
  // stay those of the constrained one, so offering a test does not change what is used now. The
  // record stays unset and userTestNeeded comes last in the reasons.
  AutoDecision out;
  out.profile = d.profile;
  out.pair = d.pair;
  out.evidenceKeys = d.evidenceKeys;
  out.confidence = d.confidence;
  out.incumbentUdpAccel = d.incumbentUdpAccel;
  out.reasons = d.reasons;
  out.reasons.push_back(AutoReason::userTestNeeded);
  out.experiment = e.experiment;
  out.udpAccelTurn = false;
  return out;
}

}  // namespace qb
