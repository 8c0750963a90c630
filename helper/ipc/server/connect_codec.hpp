#pragma once

// The helper's own reading of a "connect" request: strict where a fault would
// be dangerous or surprising, lenient where a value is only a hint, and only
// towards the service's own servers (HostPolicy).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "helper/engine/policy/request_tuning.hpp"  // parseTuning, qbTransportsFor, tcpOnlyFor
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/servers/cdn_lane.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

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

}  // namespace qb::helper
