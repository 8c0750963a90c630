#pragma once

// The notes the status pipeline takes of every status: the traffic warm-up
// of the session, the CPU samples the statuses carry with the tunnel's
// traffic beside them, the UDP watch and the negotiated packet sizes, the
// session's lane notes and the line that says why it ended. It owns the CPU
// samples (the last 12 distinct ones, the newest one's arrival on its own
// CPU stopwatch, whether the tunnel was quiet when it came); the tuning, the
// plan path, the experiment glue and the learning read the samples here, and
// only this class writes them. The notes of a session go into the session's
// record, saved through the controller's hook; when the connected period
// began and why it ended are the attempt slot's, told through its face.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/session.hpp"
#include "app/connection/session_notes_records.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class AttemptSlot;

// What the notes ask of the controller and of the flows beside them.
struct StatusNotesHooks {
  // The session's record stored in the history.
  std::function<void(Session&)> save;
  // A status's CPU sample handed on.
  std::function<void(const CpuSampleV1&, std::optional<bool> quiet)> noteCpuSample;
  // The plan run's notes of a sample (the acceleration pressure, whether
  // the helper reports the machine's load).
  std::function<void(const CpuSampleV1&)> planCpuNotes;
};

class StatusNotes {
 public:
  static constexpr std::size_t kCpuSamplesKept = 12;

  using Hooks = StatusNotesHooks;
  StatusNotes(const ControllerContext& ctx, AttemptSlot& slot, Hooks hooks);
  StatusNotes(const StatusNotes&) = delete;
  StatusNotes& operator=(const StatusNotes&) = delete;

  // ---- the traffic warm-up ----------------------------------------------------
  // Whether the session's traffic still warms up at this status; false
  // without a session.
  bool trafficWarming(const VpnStatus& status);

  // ---- the CPU samples --------------------------------------------------------
  // The status's tunnel traffic into the 12 s window: whether the tunnel is
  // quiet, none while that is not known (cleared when not connected).
  std::optional<bool> observeTraffic(const VpnStatus& status);
  // A sample's arrival; one that differs from the newest is kept (at most
  // kCpuSamplesKept) with the quiet answer beside it. A repeated sample
  // keeps its age.
  void takeCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet);
  // A newly known capacity class of the machine into the learning.
  void _rememberCpuClassOf(const CpuSampleV1& sample);
  // How long ago the newest distinct sample arrived.
  CpuSampleAge cpuAgeNow() const;
  // The newest sample's thermal pressure while at most 5 s old.
  std::optional<ThermalPressure> thermalHint() const;
  const std::vector<CpuSampleV1>& cpuSamples() const noexcept { return _cpuSamples; }
  // The newest distinct sample; none before the first.
  const std::optional<CpuSampleV1>& cpuSample() const noexcept { return _cpuArrival.sample(); }
  // The tunnel was quiet when the newest sample came; none when unknown.
  std::optional<bool> cpuSampleQuiet() const noexcept { return _cpuSampleQuiet; }
  // The tunnel's quiet answer taken without a sample (a stand-in's, in
  // tests).
  void assumeQuiet(std::optional<bool> quiet) noexcept { _cpuSampleQuiet = quiet; }

  // The status's traffic observed and its CPU sample, if any, handed on.
  void noteCpuStatus(const VpnStatus& status);
  // The sample kept, the machine's capacity class learned, the plan run
  // told.
  void noteCpuSample(const CpuSampleV1& sample, std::optional<bool> quiet);

  // ---- the lane notes and the session's end line (session_end_notes.cpp) ------
  // The live session's lane notes, published (and logged) when they change.
  void publishLaneNotes(Session& session, const VpnStatus& status);
  // Against the engine's last status: a connected period's start kept (the
  // link monitor told), its end logged in one line with why it ended.
  void logSessionEnd(const VpnStatus& status);

  // ---- the UDP watch and the packet sizes ---------------------------------------
  // The seconds the session was watched for UDP and whether UDP was seen;
  // saved when the minute is crossed or the sighting changes.
  void trackUdp(Session& session, bool udpActive, MillisTime at);
  // The sizes the status reports into the session's record.
  void recordSizes(Session& session, const VpnStatus& status);
  // The sizes' state logged when it changes, and the network's size seeds.
  void noteSizes(Session& session, const VpnStatus& status);

 private:
  const ControllerContext& _ctx;
  AttemptSlot& _slot;
  Hooks _hooks;
  CpuSampleArrival _cpuArrival;
  Stopwatch _cpuClock;
  std::vector<CpuSampleV1> _cpuSamples;
  std::optional<CpuTunnelTraffic> _cpuTunnel;
  std::optional<bool> _cpuSampleQuiet;
};

}  // namespace qb::app
