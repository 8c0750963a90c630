#pragma once

// The status side of negotiated packet sizes and of a session without a
// plan: the "sizes" block, the half-duplex keys, and the answer to a
// re-test of the sizes by the VPN client's code.

#include <boost/json/object.hpp>
#include <memory>
#include <optional>

#include "helper/engine/helper_engine.hpp"
#include "helper/engine/mtu/size_seed_guard.hpp"
#include "helper/softether/session_info.hpp"
#include "qb_core/engine/connect_request.hpp"

namespace qb::helper {

// The "sizes" block: with sizes asked, the rows' map (none without rows),
// with the guard's seed test only when the rows are the very rows the guard
// noted last; without, {"v": 1, "state": "notAsked", "mode": ...}.
std::optional<boost::json::object> sizesStatus(bool asked, bool automatic, const SizeSeedGuard& guard,
                                               const std::shared_ptr<const QbSizeRows>& rows);

// The half-duplex keys of a connected session without a plan, in order:
// "connectionsRaisedTo", "halfActive", "halfIgnored", "halfDeviation".
boost::json::object legacyHalfKeys(const ConnectRequest& request, const std::optional<std::string>& transport,
                                   const std::optional<SessionInfo>& lastInfo);

// What a re-test answers for the VPN client's code (0: started).
ProbeAnswer renegotiateAnswer(int code);

}  // namespace qb::helper
