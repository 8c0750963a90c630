/*
 * Pure boolean decisions over kill-switch flags and run-end facts, where holdAtRunEnd says whether
 * a block is wanted and holdVerdict combines that wish with an optional firewall answer into what
 * is kept and reported.
 */
#include "helper/engine/policy/keep_block.hpp"

namespace qb::helper {

ConnectKeep connectKeep(bool asksKillSwitch, const KillSwitchFlags& flags) {
  ConnectKeep out;
  // A pending clear means the user lifted the block and the files may still
  // say otherwise: never carry that over.
  out.keepBlock = asksKillSwitch && !flags.clearPending && (flags.intentStored || flags.active);
  out.intentSaved = asksKillSwitch && flags.intentStored && !flags.clearPending;
  out.heldAtStart = flags.held;
  return out;
}

bool holdAtRunEnd(const RunEndFacts& f) {
  // While the service is stopping, a stored intent of this session holds even after a cancel;
  // otherwise it takes an error code and no cancel.
  if (f.flags.intentStored && f.intentSaved && (f.stopping || (f.endedWithCode && !f.cancelled))) return true;
  if (f.cancelled && f.keepBlock) return true;
  return f.planCleanupPending && f.flags.active && !f.cancelled;
}

bool checkHoldAtRunEnd(const RunEndFacts& f) { return holdAtRunEnd(f) && !f.stopping && !f.cancelled; }

HoldVerdict holdVerdict(bool hold, std::optional<KillSwitchState> state, bool blockOn) {
  HoldVerdict v;
  v.keep = v.held = hold;
  if (!hold || !state) return v;
  switch (*state) {
    // Only a definite off or partial answer drops the intent; unknown still keeps the block.
    case KillSwitchState::on:
      break;
    case KillSwitchState::unknown:
      v.held = blockOn;
      v.unverified = !blockOn;
      break;
    case KillSwitchState::off:
    case KillSwitchState::partial:
      v.keep = v.held = false;
      v.dropIntent = true;
      break;
  }
  return v;
}

}  // namespace qb::helper
