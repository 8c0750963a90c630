#pragma once

// The small records behind the per-status session notes: what readiness to
// wait for after connect (`SessionSetup`), when the tunnel's traffic has
// warmed up after a (re)connect, the recent tunnel traffic that tells whether
// a CPU sample was taken on a quiet tunnel, and the arrival of CPU samples.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

// The time limits of the session notes; tests shorten them.
struct SessionNotesConfig {
  // The setup ends incomplete after this.
  std::chrono::milliseconds setupWaitLimit{40'000};
  // After this an engine that never reported `connections` no longer holds
  // the setup; after the second one that never reported `udpActive`.
  std::chrono::milliseconds setupReportGrace{8'000};
  std::chrono::milliseconds setupUdpReportGrace{20'000};
  // The traffic warm-up after a (re)connect, and once the setup has ended.
  std::chrono::milliseconds trafficWarmup{15'000};
  std::chrono::milliseconds trafficWarmupAfterSetup{5'000};
};

// What a session's setup waits for: this many VPN connections (none when the
// engine does not report connections) and, or, UDP acceleration active.
struct SessionSetup {
  std::optional<std::int64_t> lanes;
  bool udp = false;

  // restricted transports: UDP acceleration is allowed on restricted
  // transports (never in Automatic mode).
  static SessionSetup plan(const CapabilitySet& caps, bool cdnLane, std::optional<std::int64_t> limit,
                           const TuningProfile& profile, bool udpOnRestricted,
                           const std::optional<std::string>& transport, bool viaProxy);
  // "SessionSetup(lanes 8, udp false)"; no lanes print as null.
  std::string toString() const;
  bool operator==(const SessionSetup&) const = default;
};

// What a setup was planned from, so that a status that changes it re-plans.
struct SetupInputs {
  std::optional<std::string> transport;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> raisedTo;
  bool operator==(const SetupInputs&) const = default;
};

// The traffic warm-up of one session: restarted on every (re)connect; once
// over, over.
class TrafficWarmup {
 public:
  void restart(MillisTime at) {
    _start = at;
    _over = false;
  }
  bool isOver(MillisTime at, bool setupEnded, const SessionNotesConfig& config);
  const std::optional<MillisTime>& start() const noexcept { return _start; }

 private:
  std::optional<MillisTime> _start;
  bool _over = false;
};

// The tunnel's traffic over the last 12 s: quiet when it carried at most
// 1 Mbit/s over at least half of that window.
class CpuTunnelTraffic {
 public:
  static constexpr std::int64_t kWindowMs = 12'000;
  static constexpr double kQuietBitsPerSecond = 1'000'000;
  // A status stream that repeats one time stamp cannot grow the list past
  // this.
  static constexpr std::size_t kMaxPairs = 512;

  // Not connected: cleared and none. Without a time: none. Else added, and
  // the quiet answer.
  std::optional<bool> observe(std::optional<std::int64_t> atMs, bool connected, std::int64_t bytes);
  // Cleared when the byte total or the time went backwards.
  void add(std::int64_t atMs, std::int64_t bytes);
  std::optional<bool> quietAt() const;
  void reset() { _pairs.clear(); }
  std::size_t size() const noexcept { return _pairs.size(); }

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> _pairs;
};

// The last distinct CPU sample and when it arrived (milliseconds of the
// controller's CPU stopwatch); a repeated sample keeps its age.
class CpuSampleArrival {
 public:
  void tell(const CpuSampleV1& sample, std::int64_t atMs) {
    if (_sample && *_sample == sample) return;
    _sample = sample;
    _atMs = atMs;
    ++count;
  }
  const std::optional<CpuSampleV1>& sample() const noexcept { return _sample; }
  std::int64_t atMs() const noexcept { return _atMs; }
  std::int64_t count = 0;

 private:
  std::optional<CpuSampleV1> _sample;
  std::int64_t _atMs = 0;
};

}  // namespace qb::app
