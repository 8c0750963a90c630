#pragma once

// Why a VPN session ended: the closed list of reasons that the helper reports
// under "endCause" and that both session-end log writers print by wire name.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class SessionEndCause {
  user,
  networkLost,
  networkChanged,
  sleep,
  serverClosed,
  authFailed,
  accessDenied,
  accountExpired,
  deviceLimit,
  keepaliveTimeout,
  tlsFailed,
  dnsFailed,
  proxyFailed,
  mtu,
  killswitch,
  osRevoked,
  engineCrash,
  update,
  unknown,
};

inline constexpr SessionEndCause kSessionEndCauses[] = {
    SessionEndCause::user,           SessionEndCause::networkLost,
    SessionEndCause::networkChanged, SessionEndCause::sleep,
    SessionEndCause::serverClosed,   SessionEndCause::authFailed,
    SessionEndCause::accessDenied,   SessionEndCause::accountExpired,
    SessionEndCause::deviceLimit,    SessionEndCause::keepaliveTimeout,
    SessionEndCause::tlsFailed,      SessionEndCause::dnsFailed,
    SessionEndCause::proxyFailed,    SessionEndCause::mtu,
    SessionEndCause::killswitch,     SessionEndCause::osRevoked,
    SessionEndCause::engineCrash,    SessionEndCause::update,
    SessionEndCause::unknown,
};

// "network_lost": what travels in the status map and what the log line prints.
std::string_view wireName(SessionEndCause cause) noexcept;
// "networkLost"
std::string_view name(SessionEndCause cause) noexcept;
// "SessionEndCause.networkLost"
std::string toString(SessionEndCause cause);

// The cause whose wire name equals the trimmed, lower-cased text; any other
// text gives unknown. Never fails.
SessionEndCause parseSessionEndCause(std::string_view text);

// The text made safe for one field of a log line: trimmed, every UTF-16 code
// unit outside [A-Za-z0-9_.:-] replaced by "_", "-" when empty, cut to 64.
std::string sessionEndToken(std::string_view text);

// The short name of a transport word ("rudp", "dns", "icmp", "cdnws", ...);
// "-" when absent or blank.
std::string sessionEndTransportToken(std::optional<std::string_view> text);

// The words of one session-end line. The desktop app leaves the peer at "-",
// the helper leaves the lane at "-"; every word passes sessionEndToken.
struct SessionEndFields {
  std::chrono::microseconds after{};
  std::string_view detail{};
  std::string_view lane = "-";
  // The tag the logs name the VPN server's address by; a leading "peer " is
  // dropped so that both tag forms print the same.
  std::string_view peer = "-";
  std::string_view server{};
  std::string_view transport{};
};

// "session end cause=<wire> after=<s>s lane=.. transport=.. server=.. peer=..
// detail=..", without a line end; the seconds are truncated toward zero.
std::string sessionEndLogLine(SessionEndCause cause, const SessionEndFields& fields);

}  // namespace qb
