/*
 * Works out which notes apply from plain values, with no stored state and no clock reading of its
 * own. The session rules set independent flags, so several can show at once, while the automatic
 * rules return at the first check that matches, so the order of their checks is part of the
 * result. A caller runs autoUdpNoteOf first and hands its note to autoTestWaitOf with the same
 * input, which then explains waiting tests for just two of the notes.
 */
#include "qb_core/optimizer/lane_notes.hpp"

#include <algorithm>

namespace qb {

// The enum value is the index into the name table, so both must keep the same order.
std::string_view name(SessionLaneNote note) noexcept { return kSessionLaneNoteNames[static_cast<int>(note)]; }
std::string_view name(AutoUdpNote note) noexcept { return kAutoUdpNoteNames[static_cast<int>(note)]; }
std::string_view name(AutoTestWait wait) noexcept { return kAutoTestWaitNames[static_cast<int>(wait)]; }

// The fixed order of these checks is the display order, and toString prints in it too.
std::vector<SessionLaneNote> SessionLaneNotes::list() const {
  std::vector<SessionLaneNote> out;
  if (udpAccelNotStarted) out.push_back(SessionLaneNote::udpAccelNotStarted);
  if (udpAccelUnsupported) out.push_back(SessionLaneNote::udpAccelUnsupported);
  if (compressionCostsSpeed) out.push_back(SessionLaneNote::compressionCostsSpeed);
  if (halfBelowFour) out.push_back(SessionLaneNote::halfBelowFour);
  return out;
}

std::string SessionLaneNotes::toString() const {
  std::string s = "SessionLaneNotes(";
  bool first = true;
  for (SessionLaneNote n : list()) {
    if (!first) s += ", ";
    s += name(n);
    first = false;
  }
  return s + ")";
}

// An unreported halfActive counts as active; only a known false drops the note. With
// halfConnection set, 2 or 3 connections on "tcp" or "cdnws" give the note, while 1 or 4 do not.
bool manualHalfBelowFourNote(bool automatic, std::optional<bool> halfActive, const TuningProfile& profile,
                             std::string_view transport) {
  if (automatic) return false;
  if (!profile.halfConnection || (profile.maxConnections != 2 && profile.maxConnections != 3)) return false;
  if (transport != "tcp" && transport != "cdnws") return false;
  return halfActive != false;
}

// Active UDP settles the answer first, then a known data path, and the transport name is consulted
// only when no path is reported.
bool compressionCostsSpeed(bool compression, std::optional<EffectiveDataPath> dataPath,
                           const std::optional<std::string>& rudpBulk, std::string_view transport,
                           bool udpActive) {
  if (!compression) return false;
  if (udpActive) return true;
  // An absent bulk state does not count as off, so an rudp path without one still returns true;
  // any reported text other than "on" makes it false.
  const bool bulkOff = rudpBulk && *rudpBulk != "on";
  if (dataPath) {
    switch (*dataPath) {
      case EffectiveDataPath::rudp:
        return !bulkOff;
      case EffectiveDataPath::dns:
      case EffectiveDataPath::icmp:
        return false;
      default:
        return true;
    }
  }
  if (transport == "tcp") return true;
  if (transport == "udp") return !bulkOff;
  return false;
}

SessionLaneNotes sessionLaneNotesOf(const SessionLaneFacts& f) {
  SessionLaneNotes n;
  n.udpAccelUnsupported = f.udpRequested && f.udpUnsupported;
  const bool pathDown =
      std::any_of(f.deviations.begin(), f.deviations.end(), [](const EffectiveDeviation& d) {
        return d.field == "udpActive" && d.reason == DeviationReason::pathDown;
      });
  // A pathDown deviation raises the note at once; otherwise it waits for 30 seconds, so 29,999 ms
  // gives none and 30,000 ms does. Having been active earlier in the session rules it out, and it
  // never appears together with udpAccelUnsupported.
  n.udpAccelNotStarted = f.udpRequested && !n.udpAccelUnsupported && !f.udpIgnored && !f.udpActiveSeen &&
                         !f.udpActive && (pathDown || f.elapsed >= 30'000);
  n.compressionCostsSpeed =
      compressionCostsSpeed(f.compression, f.dataPath, f.rudpBulk, f.transport, f.udpActive);
  n.halfBelowFour = f.halfBelowFour;
  return n;
}

AutoUdpNoteInput AutoUdpNoteInput::copyWith(const Changes& changes) const {
  AutoUdpNoteInput out = *this;
  // The outer optional says whether to change the field; the inner one may be empty and then
  // resets it to unknown.
  if (changes.tcp) out.onTcpLane = *changes.tcp;
  if (changes.load) out.machineLoadKnown = *changes.load;
  return out;
}

namespace {

bool noteHas(const AutoDecision& d, AutoReason r) {
  return std::find(d.reasons.begin(), d.reasons.end(), r) != d.reasons.end();
}

// Keeps a time only while it is strictly ahead: at now 1000, 1001 stays and 1000 becomes empty.
std::optional<std::int64_t> noteLater(std::optional<std::int64_t> t, std::int64_t nowMs) {
  if (t && *t > nowMs) return t;
  return std::nullopt;
}

}  // namespace

AutoUdpNoteResult autoUdpNoteOf(const AutoUdpNoteInput& in) {
  using N = AutoUdpNote;
  const auto& d = in.decision;
  if (!in.udpAccelCandidate && !in.udpStartsOn) {
    // A more specific reason is given only when a decision exists and tests could run here;
    // otherwise the plain notEnabled stands.
    if (d && in.testsEnabled && in.testThisConnect && in.testPoint) {
      if (d->experiment && d->experiment->userOnly) return {N::notEnabledUserTestNeeded};
      if (!d->experiment && noteHas(*d, AutoReason::ledgerExhausted)) return {N::notEnabledBudgetUsed};
      if (!d->experiment && noteHas(*d, AutoReason::budgetCannotFit)) return {N::notEnabledBudgetTooSmall};
    }
    return {N::notEnabled};
  }
  // An unknown lane passes; only a known false stops here.
  if (!in.engineUdpAccel || in.onTcpLane == false) return {N::engineUnsupported};
  if (in.viaProxy) return {N::proxy};
  // Acceleration that starts on is not held back by the kind of link. A link that is both cellular
  // and metered reports cellular.
  if (!in.udpStartsOn) {
    if (in.cellular) return {N::cellular};
    if (in.metered) return {N::metered};
  }
  // Past this line the decision is present, which the dereferences below rely on.
  if (!d) return {in.udpStartsOn && in.planUdpAccel ? N::startsOn : N::noContext};

  // The incumbent's state is read only when the decision carries no record, so the two are never
  // mixed.
  std::optional<AutoUdpState> state;
  if (d->record)
    state = d->record->udp;
  else if (in.incumbent)
    state = in.incumbent->udp;
  const auto field = [&](std::optional<std::int64_t> AutoUdpState::*f) {
    return state ? (*state).*f : std::nullopt;
  };
  const std::int64_t now = in.nowMs;
  const auto has = [&](AutoReason r) { return noteHas(*d, r); };

  if (has(AutoReason::udpAccelDemoted)) {
    // The retirement time takes precedence over the block time whenever it is set: with 5000 and
    // 3000 at now 1000, the note carries 5000.
    const auto retired = field(&AutoUdpState::retiredUntilMs);
    return {N::demoted, noteLater(retired ? retired : field(&AutoUdpState::blockedUntilMs), now)};
  }
  if (has(AutoReason::udpAccelPromoted)) return {N::on};
  if (has(AutoReason::udpAccelStartsOn)) return {in.planUdpAccel ? N::startsOn : N::checkingOff};
  if (d->incumbentUdpAccel || has(AutoReason::udpAccelIncumbent))
    return {in.planUdpAccel ? N::on : N::checkingOff};
  if (in.planUdpAccel) return {N::comparingOn};
  const auto blocked = noteLater(field(&AutoUdpState::blockedUntilMs), now);
  // A block still running is enough without the reason; with the reason alone, the note goes out
  // without a time.
  if (has(AutoReason::udpAccelNotActive) || blocked) return {N::notActive, blocked};
  if (has(AutoReason::udpAccelRetired))
    return {N::retired, noteLater(field(&AutoUdpState::retiredUntilMs), now)};
  if (has(AutoReason::udpAccelExposureHold))
    return {N::held, noteLater(field(&AutoUdpState::heldUntilMs), now)};
  if (!in.testsEnabled) return {N::testsOff};
  if (!in.testThisConnect) return {N::noTestThisConnect};
  if (!in.testPoint) return {N::noTestPoint};
  if (has(AutoReason::otherLoadDefers)) return {N::otherLoad};
  if (has(AutoReason::powerSaving)) return {N::powerSaving};
  if (has(AutoReason::capMismatch) || has(AutoReason::policyRevisionMismatch)) return {N::waiting};
  if (has(AutoReason::targetsAttained)) return {N::targetsAttained};
  if (has(AutoReason::udpAccelBlockedCpu)) return {N::cpuBusy};
  // From here the plan leaves acceleration off. On its turn, the note tells what the comparison
  // waits for, or comparingOff when an experiment is set that is not userOnly.
  if (d->udpAccelTurn) {
    if (in.machineLoadKnown == false && !in.stepUpWithoutMachineLoad) return {N::machineLoadUnknown};
    if (!d->experiment) {
      if (has(AutoReason::ledgerExhausted)) return {N::budgetUsed};
      if (has(AutoReason::budgetCannotFit)) return {N::budgetTooSmall};
      return {N::waiting};
    }
    return {d->experiment->userOnly ? N::userTestNeeded : N::comparingOff};
  }
  // Not its turn, so the same budget and user-test checks end in the count notes instead.
  if (!d->experiment && has(AutoReason::ledgerExhausted)) return {N::budgetUsed};
  if (!d->experiment && has(AutoReason::budgetCannotFit)) return {N::budgetTooSmall};
  if (d->experiment && d->experiment->userOnly) return {N::countUserTestNeeded};
  return {N::countFirst};
}

std::optional<AutoTestWait> autoTestWaitOf(const AutoUdpNoteInput& in, AutoUdpNote note) {
  using W = AutoTestWait;
  if (note != AutoUdpNote::on && note != AutoUdpNote::startsOn) return std::nullopt;
  const auto& d = in.decision;
  // A planned experiment that is not userOnly means nothing is waiting.
  if (!d || (d->experiment && !d->experiment->userOnly)) return std::nullopt;
  if (!in.testsEnabled) return W::testsOff;
  if (!in.testThisConnect) return W::noTestThisConnect;
  if (!in.testPoint) return W::noTestPoint;
  if (noteHas(*d, AutoReason::powerSaving)) return W::powerSaving;
  if (noteHas(*d, AutoReason::otherLoadDefers)) return W::otherLoad;
  if (d->experiment) return W::userTestNeeded;
  if (noteHas(*d, AutoReason::ledgerExhausted)) return W::budgetUsed;
  if (noteHas(*d, AutoReason::budgetCannotFit)) return W::budgetTooSmall;
  // Missing limits or rates explain the wait only on a cellular or metered link; elsewhere the
  // result is empty.
  if ((in.cellular || in.metered) &&
      (noteHas(*d, AutoReason::meteredLimitUnknown) || noteHas(*d, AutoReason::ratesUnknown)))
    return W::metered;
  return std::nullopt;
}

}  // namespace qb
