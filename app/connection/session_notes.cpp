// The small notes the status pipeline takes of every status: the traffic
// warm-up, the CPU samples and the tunnel traffic beside them, the
// acceleration pressure of an Automatic run, the UDP watch and the
// negotiated packet sizes.

#include "app/connection/session_notes.hpp"

#include <chrono>

#include "app/connection/connection_controller.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace {

constexpr std::size_t kCpuSamplesKept = 12;
constexpr std::int64_t kUdpWatchSaveS = 60;
constexpr auto kThermalHintAge = std::chrono::seconds(5);

std::string orQuery(const std::optional<int>& n) { return n ? std::to_string(*n) : "?"; }

}  // namespace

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

bool ConnectionController::_trafficWarming(const VpnStatus& status) {
  if (!_session) return false;
  Session& s = *_session;
  if (status.state != VpnState::connected) return s.warming;
  const MillisTime at = status.sampledAt.value_or(_now());
  if (s.lastState != VpnState::connected) s.warmup.restart(at);
  s.warming = !s.warmup.isOver(at, s.setupEnded, _deps.notes);
  return s.warming;
}

void ConnectionController::_noteCpuStatus(const VpnStatus& status) {
  if (!_cpuTunnel) _cpuTunnel.emplace();
  std::optional<std::int64_t> atMs;
  if (status.sampledAt) atMs = status.sampledAt->time_since_epoch().count();
  const auto quiet =
      _cpuTunnel->observe(atMs, status.state == VpnState::connected, status.bytesIn + status.bytesOut);
  if (status.cpu) _noteCpuSample(*status.cpu, quiet);
}

void ConnectionController::_noteCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet) {
  _cpuArrival.tell(sample, _cpuClock.elapsedMs());
  if (_cpuSamples.empty() || _cpuSamples.back() != sample) {
    _cpuSamples.push_back(sample);
    if (_cpuSamples.size() > kCpuSamplesKept) _cpuSamples.erase(_cpuSamples.begin());
    _cpuSampleQuiet = quiet;
  }
  _rememberCpuClassOf(sample);
  _noteAccelPressure();
  // Whether the helper reports the machine's load shapes the run's UDP note.
  if (!_planRun || !_planRun->udpNote) return;
  const bool loadKnown = sample.systemBusyFraction.has_value();
  if (_planRun->udpNote->machineLoadKnown == loadKnown) return;
  _planRun->udpNote = _planRun->udpNote->withMachineLoad(loadKnown);
  if (_display.status().state != VpnState::disconnected && _display.status().state != VpnState::error)
    _publishUdpNote(*_planRun);
}

void ConnectionController::_rememberCpuClassOf(const CpuSampleV1& sample) {
  const CpuCapacityClass cls = cpuCapacityClassOfSample(&sample);
  if (cls == CpuCapacityClass::unknown || !mounted() || !_deps.learning) return;
  const std::string_view named = name(cls);
  if (_deps.learning->lastCpuClass() != named) _deps.learning->rememberCpuClass(named);
}

CpuSampleAge ConnectionController::_cpuAgeNow() const {
  return std::chrono::milliseconds(_cpuClock.elapsedMs() - _cpuArrival.atMs());
}

std::optional<ThermalPressure> ConnectionController::_thermalHint() const {
  if (_cpuSamples.empty()) return std::nullopt;
  const CpuSampleAge age = _cpuAgeNow();
  if (age < CpuSampleAge::zero() || age > kThermalHintAge) return std::nullopt;
  return _cpuSamples.back().thermalPressure;
}

void ConnectionController::_noteAccelPressure() {
  if (!_deps.tuning.autoUdpAccelCandidate && !_deps.tuning.autoUdpStartsOn) return;
  if (!_planRun || !_planRun->context || !_planRun->intentSessionId || _planRun->accelPressureNoted) return;
  if (!(_display.status().effective && _display.status().effective->udpActive == true)) return;
  if (!_cpuArrival.sample()) return;
  if (cpuPressureSource(_cpuAgeNow(), _cpuSamples, _cpuSampleQuiet) != CpuPressureSource::vpn) return;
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

void ConnectionController::_trackUdp(Session& s, bool udpActive, MillisTime at) {
  std::int64_t gap = 0;
  if (s.udpSeenAt) gap = std::chrono::duration_cast<std::chrono::seconds>(at - *s.udpSeenAt).count();
  if (gap < 1 || gap > 5) gap = 0;
  s.udpSeenAt = at;
  const bool active = udpActive || s.entry.udpActiveSeen;
  const bool seenChanged = active != s.entry.udpActiveSeen;
  if (gap == 0 && !seenChanged) return;
  const std::int64_t before = s.entry.udpWatchedS;
  s.entry.udpWatchedS = before + gap;
  s.entry.udpActiveSeen = active;
  const bool crossed = before < kUdpWatchSaveS && s.entry.udpWatchedS >= kUdpWatchSaveS;
  if (s.connected && (crossed || seenChanged)) _save(s);
}

void ConnectionController::_recordSizes(Session& s, const VpnStatus& status) {
  static const std::optional<SessionSizes> kNotAsked;
  const std::optional<SessionSizes>& sizes = s.sizesAsked ? status.sizes : kNotAsked;
  std::optional<bool> udpSeen = false;
  if (!status.udpAccelIgnored) {
    udpSeen =
        status.effective && status.effective->udpActive ? status.effective->udpActive : status.udpActive;
  }
  const bool fresh = s.lastState != VpnState::connected;
  std::optional<double> applied;
  if (status.mtuApplied) applied = static_cast<double>(*status.mtuApplied);
  auto next = EntrySizes::fromStatus(fresh, applied, s.entry.sizes, sizes, udpSeen);
  if (!next || next == s.entry.sizes) return;
  s.entry.sizes = std::move(next);
  if (s.connected) _save(s);
}

void ConnectionController::_noteSizes(Session& s, const VpnStatus& status) {
  if (!s.sizesAsked || !status.sizes) return;
  const SessionSizes& sizes = *status.sizes;
  if (sizes.state != s.sizesState) {
    s.sizesState = sizes.state;
    std::string line = "sizes: " + std::string(name(sizes.state));
    if (sizes.state == SizesState::negotiated) {
      line += " (" + (sizes.mode ? *sizes.mode : std::string("?")) + ", TUN " + orQuery(sizes.tun) +
              ", E_up " + orQuery(sizes.eUp) + ")";
    }
    _log(line);
  }
  if (sizes.tunAboveEup && !s.sizesNoted) {
    s.sizesNoted = true;
    _log("sizes: the TUN " + orQuery(sizes.tun) + " is above E_up " + orQuery(sizes.eUp) +
         " (larger packets ride the stream; no reconnect)");
  }
  const auto serverId = status.serverId ? status.serverId : s.entry.serverId;
  if (!serverId || !s.entry.fingerprint.publicPrefix || !_deps.sizeSeeds) return;
  if (_deps.sizeSeeds->cache().record(_networkIdOf(s), *serverId, sizes, _now())) _deps.sizeSeeds->save();
}

}  // namespace qb::app
