/*
 * Works out what a session's setup waits for from the engine's capabilities, the profile and the
 * transport, and judges from timed statuses when traffic has warmed up and whether the tunnel is
 * quiet. The setup plan keeps no state. The warm-up latches its answer until it is restarted, and
 * the traffic window builds on the pairs of earlier calls, so statuses must be fed in order.
 */
#include "app/connection/session_notes_records.hpp"

#include <algorithm>

namespace qb::app {

namespace {

// An unknown transport counts as unrestricted; any name other than "tcp" and "cdnws" counts as
// restricted.
bool restrictedLike(const std::optional<std::string>& transport) {
  if (!transport) return false;
  return *transport == "relay" || (*transport != "tcp" && *transport != "cdnws");
}

}  // namespace

SessionSetup SessionSetup::plan(const CapabilitySet& caps, bool cdnLane, std::optional<std::int64_t> limit,
                                const TuningProfile& profile, bool udpOnRestricted,
                                const std::optional<std::string>& transport, bool viaProxy) {
  const bool restricted = restrictedLike(transport);
  SessionSetup setup;
  if (caps.contains("maxConnections")) {
    if (!restricted) {
      setup.lanes = profile.maxConnections;
    } else if (!limit || *limit < 1) {
      setup.lanes = 1;
    } else {
      // A limit of 4 under a profile of 8 gives 4 lanes.
      setup.lanes = std::min<std::int64_t>(*limit, profile.maxConnections);
    }
  }
  // A relay never waits for UDP, even where restricted transports may use it.
  const bool restrictedOk = !restricted || (udpOnRestricted && transport && *transport != "relay");
  setup.udp = caps.contains("udpAcceleration") && profile.udpAcceleration && !viaProxy && !cdnLane &&
              transport != "cdnws" && restrictedOk;
  return setup;
}

std::string SessionSetup::toString() const {
  return "SessionSetup(lanes " + (lanes ? std::to_string(*lanes) : std::string("null")) + ", udp " +
         (udp ? "true" : "false") + ")";
}

bool TrafficWarmup::isOver(MillisTime at, bool setupEnded, const SessionNotesConfig& config) {
  if (_over) return true;
  if (!_start) return false;
  const auto since = at - *_start;
  // With the default limits, 6 s after the start is over only if the setup has ended; otherwise it
  // takes 15 s.
  _over = since >= config.trafficWarmup || (setupEnded && since >= config.trafficWarmupAfterSetup);
  return _over;
}

std::optional<bool> CpuTunnelTraffic::observe(std::optional<std::int64_t> atMs, bool connected,
                                              std::int64_t bytes) {
  if (!connected) {
    reset();
    return std::nullopt;
  }
  // The pairs gathered so far stay.
  if (!atMs) return std::nullopt;
  add(*atMs, bytes);
  return quietAt();
}

void CpuTunnelTraffic::add(std::int64_t atMs, std::int64_t bytes) {
  if (!_pairs.empty() && (bytes < _pairs.back().second || atMs < _pairs.back().first)) _pairs.clear();
  _pairs.emplace_back(atMs, bytes);
  while (!_pairs.empty() && _pairs.front().first < atMs - kWindowMs) _pairs.pop_front();
  while (_pairs.size() > kMaxPairs) _pairs.pop_front();
}

std::optional<bool> CpuTunnelTraffic::quietAt() const {
  if (_pairs.size() < 2) return std::nullopt;
  const std::int64_t span = _pairs.back().first - _pairs.front().first;
  if (span <= 0 || span < kWindowMs / 2) return std::nullopt;
  // Bytes times 8000 over milliseconds gives bits per second: 750,000 bytes in 6,000 ms is exactly
  // 1 Mbit/s, still quiet.
  const double bits = static_cast<double>(_pairs.back().second - _pairs.front().second) * 8000.0;
  return bits / static_cast<double>(span) <= kQuietBitsPerSecond;
}

}  // namespace qb::app
