#pragma once

// What the engine really applied to a session, and why it differs from what
// was asked. Travels as "effective" in the status map and in observations.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Why an effective value differs from the request; travels by value name.
enum class DeviationReason { proxy, lane, protectionAnchor, serverRefused, pathDown, engineLimit, raised };

inline constexpr std::string_view kDeviationReasonNames[] = {
    "proxy", "lane", "protectionAnchor", "serverRefused", "pathDown", "engineLimit", "raised"};

std::string_view name(DeviationReason reason) noexcept;
// "DeviationReason.serverRefused"
std::string toString(DeviationReason reason);

// What carries the tunnel; travels by value name.
enum class EffectiveDataPath { tcp, udpAccel, rudp, dns, icmp, wss, classic, echoAnchor, accelAnchor };

inline constexpr std::string_view kEffectiveDataPathNames[] = {
    "tcp", "udpAccel", "rudp", "dns", "icmp", "wss", "classic", "echoAnchor", "accelAnchor"};

std::string_view name(EffectiveDataPath path) noexcept;
// "EffectiveDataPath.udpAccel"
std::string toString(EffectiveDataPath path);

// One key of the effective map that differs from the request.
struct EffectiveDeviation {
  std::string field;  // 1 to 64 characters
  std::optional<DeviationReason> reason;

  boost::json::object toMap() const;
  // "grantedConnections: serverRefused", "unknown" without a reason.
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const EffectiveDeviation&) const = default;
};

struct EffectiveTunnelProfile {
  // A peer may send any number of deviations; only this many are examined.
  static constexpr std::size_t kMaxDeviationsRead = 16;

  std::optional<std::int64_t> grantedConnections;  // 1..32
  std::optional<std::int64_t> liveConnections;     // 0..32
  std::optional<bool> halfActive;
  std::optional<bool> qosSent;
  std::optional<bool> udpAccelRequested;
  std::optional<bool> udpActive;
  std::optional<EffectiveDataPath> dataPath;
  std::optional<std::int64_t> mtuApplied;  // 500..1500
  std::optional<std::vector<EffectiveDeviation>> deviations;

  // Absent unless the value is a map; each field that fails its reader is
  // left out. Never throws.
  static std::optional<EffectiveTunnelProfile> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  // "EffectiveTunnelProfile({grantedConnections: 2, dataPath: tcp})"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const EffectiveTunnelProfile&) const = default;
};

}  // namespace qb

template <>
struct std::hash<qb::EffectiveDeviation> {
  std::size_t operator()(const qb::EffectiveDeviation& d) const noexcept { return d.hash(); }
};
template <>
struct std::hash<qb::EffectiveTunnelProfile> {
  std::size_t operator()(const qb::EffectiveTunnelProfile& p) const noexcept { return p.hash(); }
};
