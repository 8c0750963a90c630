// The live session's lane notes and the one app-log line that says why a
// connected session ended, with the link-quality sampling around each
// connected period.

#include "app/connection/attempt_slot.hpp"
#include "app/connection/status_notes.hpp"
#include "qb_core/optimizer/lane_notes.hpp"
#include "qb_core/support/session_end_log.hpp"

namespace qb::app {

namespace {

// Two status-driven reports share this code. publishLaneNotes gathers the session's profile, the
// transport and the engine's effective report into one set of facts, and publishes the resulting
// notes only when they differ from those in the view. logSessionEnd compares the incoming status
// with the one the context still holds, so it has to run before the new status replaces that one;
// otherwise no change would be seen.
bool restrictedTransport(std::string_view t) { return t == "udp" || t == "dns" || t == "icmp"; }

SessionEndTime endTimeOf(MillisTime t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

}  // namespace

void StatusNotes::publishLaneNotes(Session& s, const VpnStatus& status) {
  // The live status names the transport first, then the session's entry; with neither it is empty,
  // which counts as unrestricted.
  const std::string transport = status.transport.value_or(s.entry.transport.value_or(""));
  const bool restricted = restrictedTransport(transport);
  const TuningProfile& profile = s.entry.profile;
  const bool manual = !s.entry.automatic;
  const bool wanted =
      profile.udpAcceleration && !s.viaProxy && !s.viaCdn && transport != "relay" && transport != "cdnws";
  const auto* effective = status.effective ? &*status.effective : nullptr;
  // An automatic session on "dns" with acceleration wanted gives false here, a manual one true.
  // The engine's own report, when present, overrides either result.
  bool requested = wanted && (manual || !restricted);
  if (effective && effective->udpAccelRequested) requested = *effective->udpAccelRequested;

  SessionLaneFacts facts;
  facts.compression = manual && profile.compression;
  facts.elapsed = s.setupClock ? s.setupClock->elapsedMs() : 0;
  if (effective) {
    facts.dataPath = effective->dataPath;
    facts.deviations = effective->deviations.value_or(std::vector<EffectiveDeviation>{});
  }
  facts.halfBelowFour = manualHalfBelowFourNote(!manual, status.halfActive, profile, transport);
  facts.rudpBulk = status.rudpBulk;
  facts.transport = transport;
  facts.udpIgnored = status.udpAccelIgnored;
  facts.udpRequested = requested;
  // Only the store variant marks UDP acceleration unsupported.
  facts.udpUnsupported = false;
  // The choice goes by presence, not by value: an effective report of false still wins over the
  // status.
  const auto active = effective && effective->udpActive ? effective->udpActive : status.udpActive;
  facts.udpActive = active.value_or(false);
  facts.udpActiveSeen = s.entry.udpActiveSeen;

  const SessionLaneNotes notes = sessionLaneNotesOf(facts);
  if (notes == _ctx.view().laneNotes) return;
  _ctx.log("session lane notes: " + notes.toString());
  _ctx.publish({.laneNotes = notes});
}

void StatusNotes::logSessionEnd(const VpnStatus& status) {
  const VpnStatus& last = _ctx.status();
  const bool wasUp = last.state == VpnState::connected;
  const bool isUp = status.state == VpnState::connected;
  if (isUp && !wasUp) {
    _slot.sessionUp(_ctx.now());
    if (_ctx.deps.linkMonitor) _ctx.deps.linkMonitor->sessionUp();
    return;
  }
  // Past this line only the step from connected to not connected is left.
  if (!wasUp || isUp) return;
  std::optional<SessionEndTime> since;
  // The old status supplies the start time, since the new one is no longer connected; the slot's
  // own note of the connect is the fallback.
  if (last.connectedSince) {
    since = endTimeOf(*last.connectedSince);
  } else if (const auto& upAt = _slot.sessionUpAt()) {
    since = endTimeOf(*upAt);
  }
  std::optional<qb::SessionStop> stop;
  if (const auto& endedBy = _slot.endedBy()) stop = qb::SessionStop{endedBy->cause, endedBy->detail};
  _ctx.log(sessionEndLine(status, endTimeOf(_ctx.now()), since, stop, last));
  if (_ctx.deps.linkMonitor) _ctx.deps.linkMonitor->sessionEnded();
  _slot.sessionEndNoted();
}

}  // namespace qb::app
