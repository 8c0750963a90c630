/*
 * Gives each session-end cause its wire name, its code name and a parser back from wire text, and
 * builds the single log line written when a session ends. The two name tables are indexed by the
 * enum's numeric value, so their order has to follow the enum in the header. Free text reaches the
 * log line only through sessionEndToken, which leaves no spaces or line breaks in a value, so the
 * line splits cleanly at its blanks.
 */
#include "qb_core/engine/session_end_cause.hpp"

#include <iterator>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/text_trim.hpp"

namespace qb {
namespace {

constexpr std::string_view kWire[] = {
    "user",        "network_lost",  "network_changed", "sleep",        "server_closed",
    "auth_failed", "access_denied", "account_expired", "device_limit", "keepalive_timeout",
    "tls_failed",  "dns_failed",    "proxy_failed",    "mtu",          "killswitch",
    "os_revoked",  "engine_crash",  "update",          "unknown",
};
constexpr std::string_view kNames[] = {
    "user",       "networkLost",  "networkChanged", "sleep",       "serverClosed",
    "authFailed", "accessDenied", "accountExpired", "deviceLimit", "keepaliveTimeout",
    "tlsFailed",  "dnsFailed",    "proxyFailed",    "mtu",         "killswitch",
    "osRevoked",  "engineCrash",  "update",         "unknown",
};
// These checks compare lengths only. Two swapped names would still compile, so a new cause needs
// its place in the enum, in kSessionEndCauses and in both tables at the same position.
static_assert(std::size(kWire) == std::size(kSessionEndCauses));
static_assert(std::size(kNames) == std::size(kSessionEndCauses));

constexpr std::size_t kMaxTokenLength = 64;

bool tokenChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

}  // namespace

std::string_view wireName(SessionEndCause cause) noexcept { return kWire[static_cast<int>(cause)]; }
std::string_view name(SessionEndCause cause) noexcept { return kNames[static_cast<int>(cause)]; }
std::string toString(SessionEndCause cause) { return "SessionEndCause." + std::string(name(cause)); }

// Scans the wire names only, so " Network_Lost " gives networkLost while "networkLost" gives
// unknown, having no underscore once lower-cased.
SessionEndCause parseSessionEndCause(std::string_view text) {
  std::string wire = lowerAscii(trimWhitespace(text));
  for (std::size_t i = 0; i < std::size(kWire); ++i)
    if (kWire[i] == wire) return kSessionEndCauses[i];
  return SessionEndCause::unknown;
}

std::string sessionEndToken(std::string_view text) {
  std::string_view s = trimWhitespace(text);
  std::string out;
  // The length is tested before a code point is added, and one beyond the BMP adds two characters,
  // so 63 characters can become 65. The resize after the loop cuts that back to 64.
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxTokenLength;) {
    std::size_t len;
    decodeUtf8At(s, i, len);
    if (len == 1 && tokenChar(s[i])) {
      out += s[i];
    } else {
      // One "_" per UTF-16 code unit: a code point beyond the BMP is two.
      out.append(len == 4 ? 2 : 1, '_');
    }
    i += len;
  }
  if (out.empty()) return "-";
  if (out.size() > kMaxTokenLength) out.resize(kMaxTokenLength);
  return out;
}

std::string sessionEndTransportToken(std::optional<std::string_view> text) {
  if (!text) return "-";
  std::string t = lowerAscii(trimWhitespace(*text));
  if (t.empty()) return "-";
  if (t == "udp" || t == "rudp" || t == "rudp.udp" || t == "rudp_udp" || t == "rudp_direct") return "rudp";
  if (t == "dns" || t == "rudp.dns" || t == "rudp_dns") return "dns";
  if (t == "icmp" || t == "rudp.icmp" || t == "rudp_icmp") return "icmp";
  if (t == "cdnws" || t == "wss" || t == "wss_cdn") return "cdnws";
  // A word without a short form is still logged, in lower case and cleaned.
  return sessionEndToken(t);
}

std::string sessionEndLogLine(SessionEndCause cause, const SessionEndFields& fields) {
  constexpr std::string_view kPeerPrefix = "peer ";
  std::string_view peer = fields.peer;
  // Dropped before cleaning, because sessionEndToken would turn the blank into "_" and print
  // "peer_x" instead of "x".
  if (peer.starts_with(kPeerPrefix)) peer.remove_prefix(kPeerPrefix.size());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(fields.after).count();
  std::string line = "session end cause=";
  line += wireName(cause);
  line += " after=" + std::to_string(seconds) + "s";
  line += " lane=" + sessionEndToken(fields.lane);
  line += " transport=" + sessionEndToken(fields.transport);
  line += " server=" + sessionEndToken(fields.server);
  line += " peer=" + sessionEndToken(peer);
  line += " detail=" + sessionEndToken(fields.detail);
  return line;
}

}  // namespace qb
