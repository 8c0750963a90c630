// The notes the status pipeline takes of every status: the traffic warm-up,
// the CPU samples and the tunnel traffic beside them, the UDP watch and the
// negotiated packet sizes.

#include "app/connection/status_notes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace qb::app {

namespace {

constexpr std::int64_t kUdpWatchSaveS = 60;
constexpr auto kThermalHintAge = std::chrono::seconds(5);

std::string orQuery(const std::optional<int>& n) { return n ? std::to_string(*n) : "?"; }

}  // namespace

StatusNotes::StatusNotes(const ControllerContext& ctx, AttemptSlot& slot, Hooks hooks)
    : _ctx(ctx), _slot(slot), _hooks(std::move(hooks)) {}

// Both directions count as one total. A status without a sample time is still passed on, with no
// time.
std::optional<bool> StatusNotes::observeTraffic(const VpnStatus& status) {
  if (!_cpuTunnel) _cpuTunnel.emplace();
  std::optional<std::int64_t> atMs;
  if (status.sampledAt) atMs = status.sampledAt->time_since_epoch().count();
  return _cpuTunnel->observe(atMs, status.state == VpnState::connected, status.bytesIn + status.bytesOut);
}

void StatusNotes::takeCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet) {
  // Told of repeated samples too, before the comparison below, which only decides whether the
  // sample joins the kept list.
  _cpuArrival.tell(sample, _cpuClock.elapsedMs());
  if (_cpuSamples.empty() || _cpuSamples.back() != sample) {
    _cpuSamples.push_back(sample);
    if (_cpuSamples.size() > kCpuSamplesKept) _cpuSamples.erase(_cpuSamples.begin());
    // Replaced only together with a new sample, so the quiet answer stays the one that belongs to
    // the newest kept sample.
    _cpuSampleQuiet = quiet;
  }
}

bool StatusNotes::trafficWarming(const VpnStatus& status) {
  const std::shared_ptr<Session>& session = _ctx.session();
  if (!session) return false;
  Session& s = *session;
  // Outside the connected state the last answer stands, so a reconnect does not end a warm-up by
  // itself.
  if (status.state != VpnState::connected) return s.warming;
  const MillisTime at = status.sampledAt.value_or(_ctx.now());
  // lastState still holds the state of the previous status, because the pipeline updates it in
  // _track, after this call. Each entry into connected therefore restarts the warm-up once.
  if (s.lastState != VpnState::connected) s.warmup.restart(at);
  s.warming = !s.warmup.isOver(at, s.setupEnded, _ctx.deps.notes);
  return s.warming;
}

void StatusNotes::_rememberCpuClassOf(const CpuSampleV1& sample) {
  const CpuCapacityClass cls = cpuCapacityClassOfSample(&sample);
  if (cls == CpuCapacityClass::unknown || !_ctx.mounted() || !_ctx.deps.learning) return;
  const std::string_view named = name(cls);
  // Written only when the class differs from the stored one, so repeated samples cause no further
  // writes.
  if (_ctx.deps.learning->lastCpuClass() != named) _ctx.deps.learning->rememberCpuClass(named);
}

CpuSampleAge StatusNotes::cpuAgeNow() const {
  return std::chrono::milliseconds(_cpuClock.elapsedMs() - _cpuArrival.atMs());
}

std::optional<ThermalPressure> StatusNotes::thermalHint() const {
  if (_cpuSamples.empty()) return std::nullopt;
  const CpuSampleAge age = cpuAgeNow();
  // A negative age gives no hint either.
  if (age < CpuSampleAge::zero() || age > kThermalHintAge) return std::nullopt;
  return _cpuSamples.back().thermalPressure;
}

void StatusNotes::trackUdp(Session& s, bool udpActive, MillisTime at) {
  std::int64_t gap = 0;
  if (s.udpSeenAt) gap = std::chrono::duration_cast<std::chrono::seconds>(at - *s.udpSeenAt).count();
  // Only gaps of 1 to 5 whole seconds count as watched time. Statuses 3 s apart add 3; a pause of
  // 8 s adds nothing, since nobody watched in between.
  if (gap < 1 || gap > 5) gap = 0;
  s.udpSeenAt = at;
  // Once seen, UDP stays seen for the session's record, so seenChanged can be true only once for
  // it.
  const bool active = udpActive || s.entry.udpActiveSeen;
  const bool seenChanged = active != s.entry.udpActiveSeen;
  if (gap == 0 && !seenChanged) return;
  const std::int64_t before = s.entry.udpWatchedS;
  s.entry.udpWatchedS = before + gap;
  s.entry.udpActiveSeen = active;
  // True for the one step that passes the minute: 58 plus a gap of 3 gives 61 and saves, while the
  // next step starts at 61 and does not.
  const bool crossed = before < kUdpWatchSaveS && s.entry.udpWatchedS >= kUdpWatchSaveS;
  // Before the first connect is handled nothing is saved here; the pipeline saves the whole record
  // in that step.
  if (s.connected && (crossed || seenChanged)) _hooks.save(s);
}

void StatusNotes::recordSizes(Session& s, const VpnStatus& status) {
  // Static so that the reference below has an object to bind to without copying the status's
  // sizes.
  static const std::optional<SessionSizes> kNotAsked;
  const std::optional<SessionSizes>& sizes = s.sizesAsked ? status.sizes : kNotAsked;
  std::optional<bool> udpSeen = false;
  if (!status.udpAccelIgnored) {
    // A known answer in effective wins, even when it is false; the status's own udpActive is used
    // only when effective has none.
    udpSeen =
        status.effective && status.effective->udpActive ? status.effective->udpActive : status.udpActive;
  }
  const bool fresh = s.lastState != VpnState::connected;
  std::optional<double> applied;
  if (status.mtuApplied) applied = static_cast<double>(*status.mtuApplied);
  auto next = EntrySizes::fromStatus(fresh, applied, s.entry.sizes, sizes, udpSeen);
  // Unchanged sizes end here, which keeps a steady stream of statuses from saving the record each
  // time.
  if (!next || next == s.entry.sizes) return;
  s.entry.sizes = std::move(next);
  if (s.connected) _hooks.save(s);
}

void StatusNotes::noteSizes(Session& s, const VpnStatus& status) {
  if (!s.sizesAsked || !status.sizes) return;
  const SessionSizes& sizes = *status.sizes;
  if (sizes.state != s.sizesState) {
    s.sizesState = sizes.state;
    std::string line = "sizes: " + std::string(name(sizes.state));
    if (sizes.state == SizesState::negotiated) {
      line += " (" + (sizes.mode ? *sizes.mode : std::string("?")) + ", TUN " + orQuery(sizes.tun) +
              ", E_up " + orQuery(sizes.eUp) + ")";
    }
    _ctx.log(line);
  }
  if (sizes.tunAboveEup && !s.sizesNoted) {
    s.sizesNoted = true;
    _ctx.log("sizes: the TUN " + orQuery(sizes.tun) + " is above E_up " + orQuery(sizes.eUp) +
             " (larger packets ride the stream; no reconnect)");
  }
  const auto serverId = status.serverId ? status.serverId : s.entry.serverId;
  // A seed needs both a server and a network with a public prefix. The cache is then saved only
  // when record reports true.
  if (!serverId || !s.entry.fingerprint.publicPrefix || !_ctx.deps.sizeSeeds) return;
  if (_ctx.deps.sizeSeeds->cache().record(s.entry.fingerprint.id(), *serverId, sizes, _ctx.now()))
    _ctx.deps.sizeSeeds->save();
}

}  // namespace qb::app
