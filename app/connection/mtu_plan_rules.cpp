// The MTU rules the Automatic plan path builds a plan with: whether the
// decision holds the MTU still, the plan's MTU with its trial, and whether a
// stage is verified after connecting.

#include <algorithm>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/mtu_work.hpp"

namespace qb::app {

namespace {

// Without a verified or measured value a plan asks for this.
constexpr int kPlanDefaultMtu = 1400;

}  // namespace

bool MtuWork::planHoldsMtu(const std::optional<AutoDecision>& decision) {
  if (!decision) return false;
  if (decision->experiment) return true;
  const auto& reasons = decision->reasons;
  return std::any_of(reasons.begin(), reasons.end(), [](AutoReason r) {
    return r == AutoReason::roundInProgress || r == AutoReason::promotionCheck ||
           r == AutoReason::countRecheck;
  });
}

std::pair<int, bool> MtuWork::planMtu(const NetworkFingerprint& fingerprint,
                                      const std::vector<DiagnosticsEntry>& history, MillisTime now,
                                      bool trialsAllowed) const {
  return MtuPolicy::requestMtu(true, _tuning.peekFlags(fingerprint.id()), trialsAllowed,
                               AutoTuner::measuredMtu(fingerprint, history), now, kPlanDefaultMtu);
}

bool MtuWork::planMtuVerify(const NetworkFingerprint& fingerprint, int stageMtu, MillisTime now,
                            int planMtu) const {
  const NetworkFlags* flags = _tuning.peekFlags(fingerprint.id());
  if (stageMtu < MtuPolicy::kEmergencyFloor && !(flags && flags->mtuHostile)) return true;
  if (!MtuPolicy::verifiedMax(flags, now)) return flags && flags->mtuEmergency;
  const std::optional<int> below = stageMtu < planMtu ? std::optional<int>(stageMtu) : std::nullopt;
  return MtuPolicy::testDue(flags, below, now, stageMtu);
}

}  // namespace qb::app
