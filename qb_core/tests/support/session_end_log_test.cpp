/*
 * Checks the log line written when a session ends and the mapping from error codes to end causes.
 * The line combines the final status, an optional stop request, the start time and the last
 * connected status. The final status and the stop give cause and detail, and the last connected
 * status gives lane, transport and server. ended() and connectedOver() build those two statuses,
 * and a fixed end time makes the line exact enough to compare as text.
 */
#include "qb_core/support/session_end_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

using namespace std::chrono_literals;

// Sets only what decides cause and detail. Lane, transport and server must come from the other
// status passed to the line.
VpnStatus ended(VpnState state, std::optional<std::string> errorCode = std::nullopt,
                std::optional<SessionEndCause> endCause = std::nullopt,
                std::optional<std::string> endDetail = std::nullopt) {
  VpnStatus s;
  s.state = state;
  s.errorCode = std::move(errorCode);
  s.endCause = endCause;
  s.endDetail = std::move(endDetail);
  return s;
}

// Without a transport or CDN host the fields stay empty, which is how the tests reach the defaults
// of the line.
VpnStatus connectedOver(std::optional<std::string> transport,
                        std::optional<std::string> cdnHost = std::nullopt) {
  VpnStatus s;
  s.state = VpnState::connected;
  s.serverId = "buc-2";
  s.transport = std::move(transport);
  s.cdnHost = std::move(cdnHost);
  return s;
}

// A fixed point in time. Tests place the start relative to it, so the seconds in the line do not
// depend on the real clock.
const SessionEndTime kSessionEndNow{std::chrono::seconds(1'800'000'000)};

TEST(SessionEndLog, ErrorCodesMapToCauses) {
  struct Case {
    const char* code;
    SessionEndCause want;
  } cases[] = {
      {"remote_disconnect", SessionEndCause::serverClosed},
      {"auth_failed", SessionEndCause::authFailed},
      {"access_denied", SessionEndCause::accessDenied},
      {"sessions_limit", SessionEndCause::deviceLimit},
      {"server_busy", SessionEndCause::serverClosed},
      {"server_unreachable", SessionEndCause::networkLost},
      {"proxy_failed", SessionEndCause::proxyFailed},
      {"permission_denied", SessionEndCause::osRevoked},
      {"engine_missing", SessionEndCause::engineCrash},
      {"internal", SessionEndCause::unknown},
  };
  // Several codes may share a cause: "remote_disconnect" and "server_busy" both count as closed by
  // the server. No stop is passed, so the code alone decides.
  for (const auto& c : cases)
    EXPECT_EQ(sessionEndCauseOf(ended(VpnState::error, c.code), std::nullopt), c.want) << c.code;
}

// The cause comes from the stop unless that is unknown, then from the error code, then from the
// status's end cause. The detail is chosen separately, so the two can have different sources: a
// logout stop over "server_busy" gives the cause server_closed with the detail logout.
TEST(SessionEndLog, CauseAndDetailRules) {
  struct Case {
    const char* what;
    VpnStatus status;
    std::optional<SessionStop> stop;
    std::string wantCauseAndDetail;
  } cases[] = {
      {"an error code wins over the end cause of the same status",
       ended(VpnState::error, "server_busy", SessionEndCause::networkLost), std::nullopt,
       "cause=server_closed|detail=server_busy"},
      {"the end cause and detail of a status without error code",
       ended(VpnState::disconnected, std::nullopt, SessionEndCause::keepaliveTimeout, "no_echo_3"),
       std::nullopt, "cause=keepalive_timeout|detail=no_echo_3"},
      {"nothing known: unknown, the state's name", ended(VpnState::disconnected), std::nullopt,
       "cause=unknown|detail=disconnected"},
      {"nothing known in an error state", ended(VpnState::error), std::nullopt, "cause=unknown|detail=error"},
      {"a user stop whatever the status says", ended(VpnState::error, "auth_failed", SessionEndCause::sleep),
       SessionStop{SessionEndCause::user, "user"}, "cause=user|detail=user"},
      {"a stop with unknown cause gives only its detail", ended(VpnState::error, "server_busy"),
       SessionStop{SessionEndCause::unknown, "logout"}, "cause=server_closed|detail=logout"},
  };
  for (const auto& c : cases) {
    std::string line =
        sessionEndLine(c.status, kSessionEndNow, kSessionEndNow - 10s, c.stop, connectedOver("tcp"));
    auto field = [&](std::string_view key) {
      // The leading space makes the key match only at the start of a field, not inside another
      // word.
      auto at = line.find(std::string(" ") + std::string(key) + "=");
      if (at == std::string::npos) return std::string("(missing)");
      auto from = at + 1;
      // For the last field find() returns npos. The length is then larger than what is left, and
      // substr() stops at the end of the line.
      return line.substr(from, line.find(' ', from) - from);
    };
    EXPECT_EQ(field("cause") + "|" + field("detail"), c.wantCauseAndDetail) << c.what << ": " << line;
  }
}

TEST(SessionEndLog, LaneTransportAndServerComeFromTheLastConnectedStatus) {
  auto status = ended(VpnState::disconnected);
  EXPECT_EQ(sessionEndLine(status, kSessionEndNow, kSessionEndNow - 61s, std::nullopt,
                           connectedOver("wss_cdn", "edge.example")),
            "session end cause=unknown after=61s lane=wss_cdn transport=cdnws server=buc-2 peer=- "
            "detail=disconnected");
  // An empty connected status still gives a complete line: lane and transport fall back to tcp,
  // and the unknown server is written as "-".
  EXPECT_EQ(sessionEndLine(status, kSessionEndNow, kSessionEndNow - 61s, std::nullopt, VpnStatus{}),
            "session end cause=unknown after=61s lane=tcp transport=tcp server=- peer=- detail=disconnected");
  // A CDN session is "cdnws" whatever its raw lane word was.
  EXPECT_NE(sessionEndLine(status, kSessionEndNow, kSessionEndNow, std::nullopt,
                           connectedOver(std::nullopt, "edge.example"))
                .find("lane=tcp transport=cdnws"),
            std::string::npos);
  // A compound transport word is reduced in the transport field: "rudp.dns" is written as dns.
  EXPECT_NE(sessionEndLine(status, kSessionEndNow, kSessionEndNow, std::nullopt, connectedOver("rudp.dns"))
                .find("transport=dns"),
            std::string::npos);
}

TEST(SessionEndLog, UnknownOrFutureStartGivesZeroSeconds) {
  auto status = ended(VpnState::disconnected);
  // Cuts out the "after=" field up to the next space, so the cases compare only the elapsed time.
  auto after = [&](std::optional<SessionEndTime> start) {
    std::string line = sessionEndLine(status, kSessionEndNow, start, std::nullopt, connectedOver("tcp"));
    auto at = line.find("after=");
    return line.substr(at, line.find(' ', at) - at);
  };
  EXPECT_EQ(after(std::nullopt), "after=0s");
  // A start after the end, as when the clock was set back, gives 0 and not a negative number.
  EXPECT_EQ(after(kSessionEndNow + 5s), "after=0s");
  // Elapsed time is cut to whole seconds, so 59.9 s is 59, and longer times stay in seconds
  // without turning into hours.
  EXPECT_EQ(after(kSessionEndNow - 59'900ms), "after=59s");
  EXPECT_EQ(after(kSessionEndNow - 2h), "after=7200s");
}

}  // namespace
}  // namespace qb
