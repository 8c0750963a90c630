#pragma once

// The one picture of the machine's VPN session that every part of the system
// shares. The helper writes its map form; the clients read it back with the
// same code, so writer and reader cannot drift apart.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/auto/effective_profile.hpp"
#include "qb_core/engine/session_end_cause.hpp"
#include "qb_core/engine/session_sizes.hpp"

namespace qb {

enum class VpnState { disconnected, connecting, connected, reconnecting, disconnecting, error };
inline constexpr std::string_view kVpnStateNames[] = {"disconnected", "connecting",    "connected",
                                                      "reconnecting", "disconnecting", "error"};
std::string_view name(VpnState state) noexcept;
// "VpnState.connected"
std::string toString(VpnState state);

// A status map whose core keys hold values of the wrong type, or a time
// outside the range of a date: the map is not a status at all.
class VpnStatusFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Changes for VpnStatus::copyWith; a member left empty keeps the field. The
// empty initializers let a caller name only what changes: {.bytesIn = n}.
struct VpnStatusChanges {
  std::optional<std::int64_t> bytesIn{};
  std::optional<std::int64_t> bytesOut{};
  std::optional<EffectiveTunnelProfile> effective{};
  std::optional<AutoEvent> autoEvent{};
};

// Treated as immutable once made: share it as a const value. It has no
// value equality on purpose; two statuses are the same only as one object.
struct VpnStatus {
  // Wall-clock times to the millisecond. Milliseconds rather than the
  // clock's own nanoseconds, so that every date a peer may send fits.
  using Time = std::chrono::sys_time<std::chrono::milliseconds>;
  // The range of a date: 100,000,000 days either side of the epoch.
  static constexpr std::int64_t kMaxTimeMs = 8'640'000'000'000'000;

  VpnState state = VpnState::disconnected;
  std::optional<std::string> serverId;
  std::optional<Time> connectedSince;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  std::optional<Time> sampledAt;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  std::optional<std::string> lastError;  // 1..255 characters
  bool needsReconnect = false;
  std::optional<std::int64_t> connections;
  std::optional<bool> udpActive;
  std::optional<double> cpuPercent;  // 0..100
  std::optional<std::string> transport;
  std::optional<std::int64_t> rudpPort;  // 1..65535
  std::optional<std::string> cdnHost;    // 1..255 characters
  std::optional<std::string> cdnEdge;    // 1..255 characters
  std::optional<std::int64_t> cdnPort;   // 1..65535
  bool killSwitchForced = false;
  bool killSwitchHeld = false;
  bool udpAccelIgnored = false;
  bool qosIgnored = false;
  bool halfIgnored = false;
  std::optional<std::int64_t> connectionsLimit;     // 1..32
  std::optional<std::int64_t> connectionsRaisedTo;  // 1..32
  std::optional<std::int64_t> mtuApplied;           // 500..1500
  std::optional<bool> halfActive;
  std::optional<DeviationReason> halfDeviation;
  std::optional<EffectiveTunnelProfile> effective;
  std::optional<AutoEvent> autoEvent;  // "auto" on the wire
  std::optional<CpuSampleV1> cpu;
  std::optional<std::string> rudpBulk;  // "on", or "off:" / "rx-only:" and a reason word
  std::optional<std::string> tlsSni;    // "omitted"
  std::optional<SessionSizes> sizes;
  std::optional<SessionEndCause> endCause;
  std::optional<std::string> endDetail;

  // Lenient reader: a bad value drops its own field, except in the core keys
  // ("serverId", "errorCode", "errorMessage", "transport", "bytesIn",
  // "bytesOut", "connections", "udpActive") and the time keys, where it
  // throws VpnStatusFormatError.
  static VpnStatus fromMap(const boost::json::object& map);
  boost::json::object toMap() const;
  VpnStatus copyWith(const VpnStatusChanges& changes) const;

  bool sizesNegotiated() const noexcept { return sizes && sizes->state == SizesState::negotiated; }
  bool rudpBulkOn() const noexcept { return rudpBulk == "on"; }
  bool sniOmitted() const noexcept { return tlsSni == "omitted"; }
  // "VpnStatus(connected, srv-1, null)"
  std::string toString() const;
};

// The fixed disconnected status: state disconnected, every other field at its
// default. One shared object.
const VpnStatus& disconnectedStatus();

// Tests on an error message.
// One of the fixed texts the client sends when it refuses to run unsafely.
bool isClientRefusal(std::optional<std::string_view> message) noexcept;
// The install of the VPN client is broken ("tls: install:...").
bool isBrokenInstall(std::optional<std::string_view> message) noexcept;
// A fixed text of ours that may be sent without scrubbing.
bool isFixedText(std::optional<std::string_view> message) noexcept;

// Tests on a status, for the status texts: the helper's refusal to run
// unsafely; a broken install of the VPN client; a firewall that cannot
// enforce the kill switch (a Windows text, never sent on Linux).
bool isClientRefusal(const VpnStatus& status) noexcept;
bool isBrokenInstall(const VpnStatus& status) noexcept;
bool isFirewallOff(const VpnStatus& status) noexcept;

}  // namespace qb
