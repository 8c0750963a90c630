#pragma once

// How the helper reads a connect request's tuning and transport wishes: the
// profile of its "tuning" map, the VPN client's transport selection as a bit
// mask, and the TCP-only wish. Pure and lenient: malformed input gives
// defaults or nothing, never an error.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/tuning_profile.hpp"

namespace qb::helper {

// Transport bits of the VPN client's transport selection.
inline constexpr int kTransportTcp = 1;
inline constexpr int kTransportRudpUdp = 2;
inline constexpr int kTransportRudpDns = 4;
inline constexpr int kTransportRudpIcmp = 8;
// All four, which like 0 means no selection: the client races every transport.
inline constexpr int kAllTransports = 15;

// The tunnel MTU range, wider at the bottom than a profile's own.
inline constexpr int kMinTunnelMtu = 500;
inline constexpr int kMaxTunnelMtu = 1500;

// None unless a map with at least one of the eight tuning keys. Otherwise the
// profile of those keys (integer knobs from finite numbers truncated toward
// zero, anything else their default), clamped, with the tunnel MTU clamped
// to 500..1500 instead, and UDP acceleration off when proxied.
std::optional<TuningProfile> parseTuning(const boost::json::value* value, bool proxied);

// 500..1500.
int clampTunnelMtu(std::int64_t mtu) noexcept;

// The bit of a request's transport name ("tcp", "rudp.udp", "rudp.dns",
// "rudp.icmp"); 0 for anything else.
int qbTransportBit(std::string_view name) noexcept;

// The selection of a plain connect: the bit of "transport", else the union of
// the bits of "transports"; none for a proxied or CDN request and when the
// result selects nothing or everything (0 or 15).
std::optional<int> qbTransportsFor(const ConnectRequest& request, const boost::json::object& params);

// The transports left for the first race: without a selectable client TCP
// alone; otherwise the selection (all when none) without R-UDP over UDP,
// which has its own direct attempt.
int natFreeRace(std::optional<int> transports, bool selectable) noexcept;

// Log names of the set bits in bit order, joined by ",": "tcp,dns".
std::string qbTransportNames(int mask);

// False for a restricted request; else tcpOnlyFromTransports.
bool tcpOnlyFor(const ConnectRequest& request, const boost::json::value* transports);
// Whether a raw "transports" list leaves TCP as the only transport of the
// race: it names "tcp" (any case) and neither DNS nor ICMP. Not a list: false.
bool tcpOnlyFromTransports(const boost::json::value* transports);

// The transport choice a session runs with.
struct SessionTransports {
  std::optional<int> transports;
  bool tcpOnly = false;

  bool operator==(const SessionTransports&) const = default;
};

// The selection is dropped when the client cannot take one; a session is
// TCP-only when asked or when what is left selects TCP alone, and then runs
// without a selection.
SessionTransports sessionTransports(std::optional<int> transports, bool tcpOnly, bool selectable) noexcept;

}  // namespace qb::helper
