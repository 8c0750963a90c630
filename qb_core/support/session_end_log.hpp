#pragma once

// The client's choice of why a session ended and its one session-end line,
// from the status that ended the session and what the client itself asked.

#include <chrono>
#include <optional>
#include <string>

#include "qb_core/engine/session_end_cause.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb {

// Why the client ended a session itself: kept from the disconnect request
// until the session-end line is written, so an end the engine chose on its
// own has none.
struct SessionStop {
  SessionEndCause cause = SessionEndCause::unknown;
  std::string detail;
};

using SessionEndTime = std::chrono::sys_time<std::chrono::microseconds>;

// The stop's cause unless it is unknown; else the status's endCause when it
// carries no error code; else the cause of its error code (unknown for none
// or an unlisted code).
SessionEndCause sessionEndCauseOf(const VpnStatus& status, const std::optional<SessionStop>& stop);

// The line for a session that `status` ended at `now`. Lane, transport and
// server come from `lastConnected`, the last status that was connected; the
// detail from the stop, else the status's error code, end detail or state.
std::string sessionEndLine(const VpnStatus& status, SessionEndTime now, std::optional<SessionEndTime> start,
                           const std::optional<SessionStop>& stop, const VpnStatus& lastConnected);

}  // namespace qb
