// The rules of the session notes that the screens and the learning share,
// and the notes an Automatic run takes of the CPU samples: the hand-over of
// each sample (StatusNotes keeps it); the plan path notes the acceleration
// pressure and the machine load of the run's UDP note through a hook.

#include "app/connection/session_notes.hpp"

#include "app/connection/status_notes.hpp"

namespace qb::app {

std::string accelTallyKey(const EvidenceContext& context, std::optional<AutoLane> lane) {
  AutoLane used = AutoLane::tcpPrimary;
  if (lane == AutoLane::restrictedRudp || lane == AutoLane::restrictedDns || lane == AutoLane::restrictedIcmp)
    used = *lane;
  return autoLaneContextKey(context, used);
}

std::optional<AutoStageNote> stageNoteOf(const std::optional<AutoEvent>& event) {
  if (!event || event->kind == "planEnded" || !event->lane) return std::nullopt;
  switch (*event->lane) {
    case AutoLane::tcpPrimary:
    case AutoLane::tcpOtherPorts:
      return AutoStageNote::usual;
    case AutoLane::restrictedRudp:
    case AutoLane::restrictedDns:
    case AutoLane::restrictedIcmp:
      return AutoStageNote::restricted;
    case AutoLane::cdnWss:
      return AutoStageNote::cdn;
  }
  return std::nullopt;
}

void StatusNotes::noteCpuStatus(const VpnStatus& status) {
  const auto quiet = observeTraffic(status);
  if (status.cpu) _hooks.noteCpuSample(*status.cpu, quiet);
}

void StatusNotes::noteCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet) {
  takeCpuSample(sample, quiet);
  _rememberCpuClassOf(sample);
  _hooks.planCpuNotes(sample);
}

}  // namespace qb::app
