#pragma once

// The app's record of one connection session: network, server, tuning
// profile, what was measured, how it failed or reconnected, and what the
// tuner knew when it started. The diagnostics store keeps the newest 100 as
// one JSON list; the Auto tuner reads them back to choose the next profile.
// `time` is the identity: two records of the same moment are the same
// record.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/session_end_cause.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/ranking/error_class.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/stats/connection_probe_result.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/stats/session_stats.hpp"
#include "qb_core/tuning/entry_sizes.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb {

struct DiagnosticsEntry {
  using Millis = std::chrono::milliseconds;
  // Port and connect time, in the order read; a time may be unknown.
  using PortProbes = std::vector<std::pair<std::int64_t, std::optional<Millis>>>;

  // A moment; shown in local time (localTime), written in UTC.
  MillisTime time{};
  NetworkFingerprint fingerprint;
  TuningProfile profile;
  bool automatic = true;  // "auto": Automatic tuning chose the profile
  bool explored = false;
  std::optional<std::string> serverId = std::nullopt;
  std::optional<Millis> latency = std::nullopt;  // "latencyMs"
  std::optional<double> downMbps = std::nullopt;
  std::optional<double> upMbps = std::nullopt;
  std::optional<std::int64_t> connections = std::nullopt;
  std::optional<ConnectionProbeResult> probe = std::nullopt;
  std::vector<std::string> errors;
  bool failed = false;
  std::int64_t reconnects = 0;
  std::vector<std::string> reconnectCauses;  // session-end wire names, at most 8, no repeats
  std::optional<std::int64_t> mtu = std::nullopt;
  bool mtuTested = false;
  std::optional<std::string> proxyFallback = std::nullopt;
  std::optional<std::int64_t> port = std::nullopt;
  PortProbes portProbes;  // "portProbesMs"
  std::optional<double> cpuAvg = std::nullopt;
  std::optional<double> cpuMax = std::nullopt;
  std::optional<std::string> transport = std::nullopt;
  std::optional<std::string> endpoint = std::nullopt;
  std::optional<EndpointKind> endpointKind = std::nullopt;
  std::optional<std::int64_t> endpointTcpMs = std::nullopt;
  std::optional<std::int64_t> handshakeMs = std::nullopt;
  std::optional<std::string> lane = std::nullopt;
  std::optional<std::string> proxySource = std::nullopt;
  std::optional<ErrorClass> errorClass = std::nullopt;
  std::optional<std::int64_t> pathToServerMtu = std::nullopt;
  bool mtuEmergency = false;
  bool mtuBound = false;
  std::optional<SessionStats> session = std::nullopt;
  bool udpActiveSeen = false;
  std::optional<std::string> dist = std::nullopt;
  std::int64_t udpWatchedS = 0;
  bool udpDemoted = false;
  bool killSwitchForced = false;
  bool duringSetup = false;
  std::optional<std::string> tunerWhy = std::nullopt;
  std::optional<bool> measuredOverUdp = std::nullopt;
  std::optional<Transport> link = std::nullopt;
  std::optional<bool> metered = std::nullopt;
  std::optional<double> planLimitMbps = std::nullopt;
  std::optional<std::string> accountScope = std::nullopt;
  std::optional<EffectiveTunnelProfile> effective = std::nullopt;
  std::optional<int> flows = std::nullopt;  // 1 or 8
  std::optional<std::int64_t> policyRevision = std::nullopt;
  std::optional<std::string> speedSource = std::nullopt;  // "experiment"
  bool referenceProfile = false;
  std::optional<EntrySizes> sizes = std::nullopt;
  std::optional<std::int64_t> schema = std::nullopt;

  // Values that change while a session runs. An unset field keeps its value,
  // so these cannot be cleared; `link` and `metered` are the exception: a
  // given outer value replaces, and an inner none clears.
  struct Changes {
    std::optional<std::int64_t> connections = std::nullopt;
    std::optional<double> cpuAvg = std::nullopt;
    std::optional<double> cpuMax = std::nullopt;
    std::optional<std::string> dist = std::nullopt;
    std::optional<double> downMbps = std::nullopt;
    std::optional<bool> duringSetup = std::nullopt;
    std::optional<EffectiveTunnelProfile> effective = std::nullopt;
    std::optional<std::string> endpoint = std::nullopt;
    std::optional<EndpointKind> endpointKind = std::nullopt;
    std::optional<std::int64_t> endpointTcpMs = std::nullopt;
    std::optional<ErrorClass> errorClass = std::nullopt;
    std::optional<std::vector<std::string>> errors = std::nullopt;
    std::optional<bool> failed = std::nullopt;
    std::optional<int> flows = std::nullopt;
    std::optional<std::int64_t> handshakeMs = std::nullopt;
    std::optional<bool> killSwitchForced = std::nullopt;
    std::optional<std::string> lane = std::nullopt;
    std::optional<Millis> latency = std::nullopt;
    std::optional<std::optional<Transport>> link = std::nullopt;
    std::optional<bool> measuredOverUdp = std::nullopt;
    std::optional<std::optional<bool>> metered = std::nullopt;
    std::optional<std::int64_t> mtu = std::nullopt;
    std::optional<bool> mtuBound = std::nullopt;
    std::optional<bool> mtuEmergency = std::nullopt;
    std::optional<bool> mtuTested = std::nullopt;
    std::optional<std::int64_t> pathToServerMtu = std::nullopt;
    std::optional<std::int64_t> port = std::nullopt;
    std::optional<std::string> proxySource = std::nullopt;
    std::optional<std::vector<std::string>> reconnectCauses = std::nullopt;
    std::optional<std::int64_t> reconnects = std::nullopt;
    std::optional<std::string> serverId = std::nullopt;
    std::optional<SessionStats> session = std::nullopt;
    std::optional<EntrySizes> sizes = std::nullopt;
    std::optional<std::string> speedSource = std::nullopt;
    std::optional<std::string> transport = std::nullopt;
    std::optional<bool> udpActiveSeen = std::nullopt;
    std::optional<std::int64_t> udpWatchedS = std::nullopt;
    std::optional<double> upMbps = std::nullopt;
  };

  // Core keys always (null included), optional keys only when set.
  boost::json::object toJson() const;
  // Lenient but for a few keys: throws std::invalid_argument when "time",
  // "serverId", "proxyFallback" or "transport" is not a text, a number key is
  // not a number, "errors" or "reconnectCauses" is not a list, or the
  // fingerprint or the probe cannot be read. The store drops that record.
  static DiagnosticsEntry fromJson(const boost::json::object& map);
  DiagnosticsEntry copyWith(const Changes& changes) const;
  // One more reconnect cause: unchanged without a cause, for a cause already
  // listed, or when 8 are listed.
  DiagnosticsEntry withReconnectCause(std::optional<SessionEndCause> cause) const;
  // "DiagnosticsEntry(2026-06-01T12:00:00.000Z, wifi|?|direct, 8×, ..., MTU
  // 1400, score 12.5, errors [a, b])"; score null without a speed.
  std::string toString() const;

  // The start time in the machine's local time with its offset:
  // "2026-03-29T03:30:00.000+02:00".
  std::string localTime() const;

  // What the Auto tuner reads from a record.

  // downMbps + upMbps / 2, a missing one counting 0; none when both missing.
  std::optional<double> throughputMbps() const;
  // The useful speed in Mbit/s: the better of the measured throughput and
  // the session's capacity, divided by (1 + round trip / 200 ms). None for a
  // failed session, one with 3 or more reconnects, or nothing measured.
  std::optional<double> speed(bool sessionCapacity = true) const;
  // 1 / (1 + 0.5 x min(stalls per hour, 12) + 0.3 x reconnects per hour);
  // 1 without session statistics.
  double stability() const;
  // Failed without a reconnect because the server could not be reached.
  bool isPortFailure() const;
  // UDP acceleration was asked for, watched for a minute or more and never
  // came up.
  bool udpFailed() const;
  bool hasMeasuredSpeed() const noexcept { return downMbps.has_value() || upMbps.has_value(); }

  bool operator==(const DiagnosticsEntry&) const = default;
};

}  // namespace qb
