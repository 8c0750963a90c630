/*
 * Converts session end causes between the enum, their wire words and their names, and reduces free
 * text to short tokens. Parsing and both token functions first trim Unicode blanks, which takes a
 * small UTF-8 decoder that tolerates malformed input. Text that fits nothing is not an error: it
 * becomes the unknown cause, "-" or a token with the unsuitable characters replaced.
 */
#include "qb_core/support/session_end_cause.hpp"

#include <iterator>

#include "qb_core/util/ascii.hpp"

namespace qb {
namespace {

// Position is the link: wireName() and name() index by the enum's value, parseSessionEndCause() by
// place in kSessionEndCauses. A new cause therefore needs the same place in the enum, that list
// and both tables.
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
// These compare lengths only; two swapped entries would still compile.
static_assert(std::size(kWire) == std::size(kSessionEndCauses));
static_assert(std::size(kNames) == std::size(kSessionEndCauses));

constexpr std::size_t kMaxTokenLength = 64;

// Decodes one UTF-8 sequence at s[i]; malformed bytes count as one code point
// of their own so that nothing is skipped.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 110 is two, 1110 three, 11110 four. Other
  // bytes count as one.
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside s.
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  // The mask keeps the lead byte's payload bits. For C2 A0, 0x7F >> 2 is 0x1F and leaves 2; (2 <<
  // 6) | 0x20 is 0xA0, a no-break space.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// White space as a text trim removes it: ASCII blanks and the Unicode spaces.
bool isBlank(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

std::string_view trimUnicodeBlanks(std::string_view s) noexcept {
  std::size_t begin = 0, end = s.size();
  // Leading blanks, one code point at a time.
  while (begin < end) {
    std::size_t len;
    if (!isBlank(decodeAt(s, begin, len))) break;
    begin += len;
  }
  // Trailing blanks: step back to the start of the last code point.
  while (end > begin) {
    // For E3 80 80 (U+3000) this steps back two bytes to E3, decodes a length of 3 and cuts all
    // three.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len;
    char32_t cp = decodeAt(s, start, len);
    if (start + len != end) {  // a stray continuation byte is not a blank
      break;
    }
    if (!isBlank(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool tokenChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

}  // namespace

std::string_view wireName(SessionEndCause cause) noexcept { return kWire[static_cast<int>(cause)]; }
std::string_view name(SessionEndCause cause) noexcept { return kNames[static_cast<int>(cause)]; }
std::string toString(SessionEndCause cause) { return "SessionEndCause." + std::string(name(cause)); }

SessionEndCause parseSessionEndCause(std::string_view text) {
  // " Network_Lost " matches "network_lost", but "networkLost" from name() has no underscore and
  // gives unknown.
  std::string wire = lowerAscii(trimUnicodeBlanks(text));
  for (std::size_t i = 0; i < std::size(kWire); ++i)
    if (kWire[i] == wire) return kSessionEndCauses[i];
  return SessionEndCause::unknown;
}

std::string sessionEndToken(std::string_view text) {
  std::string_view s = trimUnicodeBlanks(text);
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxTokenLength;) {
    std::size_t len;
    decodeAt(s, i, len);
    // "a b€" gives "a_b_": the three bytes of the euro sign are one code point and so one "_".
    if (len == 1 && tokenChar(s[i])) {
      out += s[i];
    } else {
      // One "_" per UTF-16 code unit: a code point beyond the BMP is two.
      out.append(len == 4 ? 2 : 1, '_');
    }
    i += len;
  }
  if (out.empty()) return "-";
  // A four-byte code point read when out holds 63 characters adds two and makes 65.
  if (out.size() > kMaxTokenLength) out.resize(kMaxTokenLength);
  return out;
}

std::string sessionEndTransportToken(std::optional<std::string_view> text) {
  if (!text) return "-";
  std::string t = lowerAscii(trimUnicodeBlanks(*text));
  if (t.empty()) return "-";
  // Aliases of one transport collapse to one word; a name outside these lists, such as "tcp",
  // passes through as its own token.
  if (t == "udp" || t == "rudp" || t == "rudp.udp" || t == "rudp_udp" || t == "rudp_direct") return "rudp";
  if (t == "dns" || t == "rudp.dns" || t == "rudp_dns") return "dns";
  if (t == "icmp" || t == "rudp.icmp" || t == "rudp_icmp") return "icmp";
  if (t == "cdnws" || t == "wss" || t == "wss_cdn") return "cdnws";
  return sessionEndToken(t);
}

}  // namespace qb
