/*
 * Picks the cause of a session's end and gathers the fields of the line that reports it. The
 * client's own stop comes first and the final status fills the gaps. Cause and detail are chosen
 * separately, so one may come from the stop and the other from the status.
 */
#include "qb_core/support/session_end_log.hpp"

#include <string_view>
#include <utility>

namespace qb {
namespace {

constexpr std::pair<std::string_view, SessionEndCause> kCauseOfErrorCode[] = {
    {"remote_disconnect", SessionEndCause::serverClosed},
    {"auth_failed", SessionEndCause::authFailed},
    {"access_denied", SessionEndCause::accessDenied},
    {"sessions_limit", SessionEndCause::deviceLimit},
    {"server_busy", SessionEndCause::serverClosed},
    {"server_unreachable", SessionEndCause::networkLost},
    {"proxy_failed", SessionEndCause::proxyFailed},
    {"permission_denied", SessionEndCause::osRevoked},
    {"engine_missing", SessionEndCause::engineCrash},
};

}  // namespace

SessionEndCause sessionEndCauseOf(const VpnStatus& status, const std::optional<SessionStop>& stop) {
  if (stop && stop->cause != SessionEndCause::unknown) return stop->cause;
  // An error code says more than the end cause the same status carries.
  if (!status.errorCode && status.endCause) return *status.endCause;
  // An unlisted code ends in unknown even when the status also has an end cause.
  if (status.errorCode) {
    for (const auto& [code, cause] : kCauseOfErrorCode)
      if (code == *status.errorCode) return cause;
  }
  return SessionEndCause::unknown;
}

std::string sessionEndLine(const VpnStatus& status, SessionEndTime now, std::optional<SessionEndTime> start,
                           const std::optional<SessionStop>& stop, const VpnStatus& lastConnected) {
  const SessionEndCause cause = sessionEndCauseOf(status, stop);
  // No start, or a clock set back so that now lies before it, gives 0 and not a negative duration.
  const auto after = !start || now < *start ? std::chrono::microseconds::zero() : now - *start;
  const std::string lane = lastConnected.transport.value_or("tcp");
  const std::string transport =
      sessionEndTransportToken(lastConnected.cdnHost ? std::string_view("cdnws") : std::string_view(lane));
  const std::string server = lastConnected.serverId.value_or("-");
  std::string detail;
  // A stop with an unknown cause still supplies the detail, even an empty one.
  if (stop)
    detail = stop->detail;
  else if (status.errorCode)
    detail = *status.errorCode;
  else if (status.endDetail)
    detail = *status.endDetail;
  else
    detail = name(status.state);
  return sessionEndLogLine(
      cause, {.after = after, .detail = detail, .lane = lane, .server = server, .transport = transport});
}

}  // namespace qb
