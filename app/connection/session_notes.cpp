// The rules of the session notes that the screens and the learning share,
// and the notes an Automatic run takes of the CPU samples: the hand-over of
// each sample (StatusNotes keeps it), the acceleration pressure and the
// machine load of the run's UDP note.

#include "app/connection/session_notes.hpp"

#include "app/connection/connection_controller.hpp"
#include "qb_core/settings/error_type_name.hpp"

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
  _noteAccelPressure();
  // Whether the helper reports the machine's load shapes the run's UDP note.
  if (!_planRun || !_planRun->udpNote) return;
  const bool loadKnown = sample.systemBusyFraction.has_value();
  if (_planRun->udpNote->machineLoadKnown == loadKnown) return;
  _planRun->udpNote = _planRun->udpNote->withMachineLoad(loadKnown);
  if (_display.status().state != VpnState::disconnected && _display.status().state != VpnState::error)
    _publishUdpNote(*_planRun);
}

void ConnectionController::_noteAccelPressure() {
  if (!_deps.tuning.autoUdpAccelCandidate && !_deps.tuning.autoUdpStartsOn) return;
  if (!_planRun || !_planRun->context || !_planRun->intentSessionId || _planRun->accelPressureNoted) return;
  if (!(_display.status().effective && _display.status().effective->udpActive == true)) return;
  if (!_notes.cpuSample()) return;
  if (cpuPressureSource(_notes._cpuAgeNow(), _notes.cpuSamples(), _notes.cpuSampleQuiet()) !=
      CpuPressureSource::vpn)
    return;
  _planRun->accelPressureNoted = true;
  _recordAccelPressure(*_planRun, accelTallyKey(*_planRun->context, _planRun->connectedLane));
}

void ConnectionController::_recordAccelPressure(PlanRun& run, const std::string& key) {
  if (!_deps.learning || !run.accountScope || !run.intentSessionId || !mounted()) return;
  const std::string scope = *run.accountScope;
  const std::string session = *run.intentSessionId;
  const std::int64_t atMs = _now().time_since_epoch().count();
  try {
    // Dropped when the learning was reset since the plan began; written
    // only into the learning of the run's own account.
    _deps.learning->update(
        [&](AutoLearning learning) {
          if (learning.user != scope) return learning;
          const AutoUdpStability* found = learning.udpStability.find(key);
          const AutoUdpStability base = found ? *found : AutoUdpStability{};
          return learning.withUdpStability(key, base.observeCpu(session, AutoUdpOutcome::cpuPressure, atMs));
        },
        run.learningEpoch);
  } catch (const std::exception& e) {
    _log("auto learning: the acceleration pressure was not stored (" + errorTypeName(e) + ")");
  }
}

}  // namespace qb::app
