#pragma once

// The helper's own reading of a "connect" request: strict where a fault would
// be dangerous or surprising, lenient where a value is only a hint, and only
// towards the service's own servers (HostPolicy).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "qb_core/engine/connect_request.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/host_policy.hpp"
#include "qb_core/tuning/candidate.hpp"
#include "qb_core/tuning/tuning_profile.hpp"

namespace qb::helper {

// Transport bits of the VPN client's transport selection.
inline constexpr int kTransportTcp = 1;
inline constexpr int kTransportRudpUdp = 2;
inline constexpr int kTransportRudpDns = 4;
inline constexpr int kTransportRudpIcmp = 8;

// Whether a text holds an ASCII control character (below 0x20, or 0x7f).
bool hasControlCharacter(std::string_view text);

// The request, or IpcError "bad_request" naming the first fault found.
ConnectRequest parseConnectRequest(const boost::json::object& params, const HostPolicy& policy);

// At most 32 usable endpoints; none when nothing usable. Never throws.
std::optional<std::vector<Candidate>> parseEndpoints(const boost::json::value* value,
                                                     const HostPolicy& policy);

// The lane of "cdnEndpoints", "cdnEdgeIps" and "cdnRoute"; none without a
// usable endpoint. Never throws.
std::optional<CdnLane> parseCdnLane(const boost::json::object& params, const HostPolicy& policy);

// None unless a map with at least one tuning key; otherwise the profile of
// those keys (defaults for wrong-typed values), clamped, with UDP
// acceleration off when proxied. Never throws.
std::optional<TuningProfile> parseTuning(const boost::json::value* value, bool proxied);

// The VPN client's transport selection from "transport", else the union of
// "transports"; none for a proxied or CDN request or when nothing is known.
std::optional<int> qbTransportsFor(const ConnectRequest& request, const boost::json::object& params);

// Whether the raw "transports" ask for TCP alone; false for a restricted request.
bool tcpOnlyFor(const ConnectRequest& request, const boost::json::value* transports);

}  // namespace qb::helper
