// The rules of the session notes that the screens and the learning share,
// and the notes an Automatic run takes of the CPU samples: the hand-over of
// each sample (StatusNotes keeps it); the plan path notes the acceleration
// pressure and the machine load of the run's UDP note.

#include "app/connection/session_notes.hpp"

#include "app/connection/connection_controller.hpp"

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

void ConnectionController::_noteCpuStatus(const VpnStatus& status) {
  const auto quiet = _notes.observeTraffic(status);
  if (status.cpu) _noteCpuSample(*status.cpu, quiet);
}

void ConnectionController::_noteCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet) {
  _notes.takeCpuSample(sample, quiet);
  _notes._rememberCpuClassOf(sample);
  _planPath.noteAccelPressure();
  // Whether the helper reports the machine's load shapes the run's UDP note.
  _planPath.noteMachineLoad(sample.systemBusyFraction.has_value());
}

}  // namespace qb::app
