/*
 * Computes keyed digests over evidence parameters, accepting only text of a strict shape.
 * answerEvidenceDigest picks the branch by method name, checks the parameters with small
 * hand-written matchers and passes the accepted text to keyedDigest with the secret and a label
 * per method. A network id is first parsed into a NetworkFingerprint, and the digest is taken over
 * the id built from that. Rejected input ends in an IpcError before a digest is made.
 */
#include "helper/ipc/server/digest_answers.hpp"

#include <boost/json/array.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "helper/client/ipc_error.hpp"
#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;

// Being noreturn matters: callers dereference their optionals right after a check that ends here.
[[noreturn]] void badDigestRequest(const std::string& message) { throw IpcError("bad_request", message); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// ^[A-Za-z0-9_.-]{1,32}$
bool isRouteName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// ^(\[[0-9A-Fa-f:.]{2,45}\]|[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?):(\d{1,5})$, port 1..65535.
bool isProxyHostPort(std::string_view s) {
  // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons: [::1]:443
  // gives [::1] and 443. Without brackets, ::1:443 leaves ::1, which the host test below refuses.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  int p = 0;
  // At most five digits are left here, so the value cannot exceed 99999 and fits an int.
  std::from_chars(port.data(), port.data() + port.size(), p);
  if (p < 1 || p > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.size() < 2 || inner.size() > 45) return false;
    for (char c : inner)
      if (!isLowerHex(c) && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    return true;
  }
  // Names and plain IPv4 share this rule. Neither @ nor a further colon passes the loop below, so
  // user:pw@host:80 is refused.
  if (host.empty() || host.size() > 253 || !isAlnum(host.front()) || !isAlnum(host.back())) return false;
  for (char c : host)
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

// Text of one to three digits below 256.
bool isOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v < 256;
}

// Empty parts are kept: a||b gives three parts and an empty text gives one, so callers can test
// the exact count. The parts are views into s and last only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool isIpv4Prefix(std::string_view s) {
  if (!s.ends_with(".0/24")) return false;
  auto groups = split(s.substr(0, s.size() - 5), '.');
  if (groups.size() != 3) return false;
  for (auto g : groups)
    if (!isOctet(g)) return false;
  return true;
}

bool isIpv6Prefix(std::string_view s) {
  if (!s.ends_with("::/48")) return false;
  // 2001:db8:1::/48 leaves 2001:db8:1. All three groups must be written out, so 2001:db8::/48 is
  // refused with two.
  auto groups = split(s.substr(0, s.size() - 5), ':');
  if (groups.size() != 3) return false;
  for (auto g : groups) {
    if (g.empty() || g.size() > 4) return false;
    for (char c : g)
      if (!isLowerHex(c)) return false;
  }
  return true;
}

// Absent, null or empty is the empty text.
std::optional<std::string> optionalParam(const bj::object& params, std::string_view key) {
  const bj::value* v = json::get(params, key);
  if (!v || v->is_null()) return std::string();
  // None means the value could not be read as text, which callers report as a fault; the empty
  // text means not given.
  return json::readString(v);
}

}  // namespace

NetworkFingerprint parseNetworkFingerprintId(const bj::value* value) {
  auto text = json::readString(value);
  if (!text || json::utf16Length(*text) > 64) badDigestRequest("fingerprint is not a network id");
  auto parts = split(*text, '|');
  if (parts.size() != 3) badDigestRequest("fingerprint is not a network id");
  NetworkFingerprint fp;
  bool known = false;
  // The index of the matching name becomes the enum value, so kTransportNames must keep the order
  // of Transport.
  for (std::size_t i = 0; i < std::size(kTransportNames); ++i) {
    if (parts[0] == kTransportNames[i]) {
      fp.transport = static_cast<Transport>(i);
      known = true;
    }
  }
  if (!known) badDigestRequest("fingerprint has an unknown transport");
  if (parts[1] != "?") {
    if (!isIpv4Prefix(parts[1]) && !isIpv6Prefix(parts[1]))
      badDigestRequest("fingerprint has an unusable prefix");
    fp.publicPrefix = std::string(parts[1]);
  }
  if (parts[2] != "proxy" && parts[2] != "direct")
    badDigestRequest("fingerprint must end in proxy or direct");
  fp.proxy = parts[2] == "proxy";
  return fp;
}

bj::object answerEvidenceDigest(std::string_view method, const bj::object& params,
                                std::span<const std::uint8_t> secret) {
  bj::object answer;
  if (method == "evidenceDigests") {
    auto serverId = json::readString(json::get(params, "serverId"));
    if (!serverId || !autowire::isId(*serverId))
      badDigestRequest("serverId must be 1..64 characters of A-Z a-z 0-9 _ . -");
    auto route = optionalParam(params, "route");
    if (!route || (!route->empty() && !isRouteName(*route)))
      badDigestRequest("route must be empty or a name of 1..32 characters");
    auto proxy = optionalParam(params, "proxy");
    if (!proxy || json::utf16Length(*proxy) > 262) badDigestRequest("proxy must be host:port");
    if (!proxy->empty() && !isProxyHostPort(*proxy))
      badDigestRequest("proxy must be host:port, without credentials");
    // The array has three places even when route or proxy is missing, so absent, null and empty
    // give the same digest. JSON also keeps the parts apart: "a","b" and "ab","" are different
    // texts.
    bj::array list{bj::value(*serverId), bj::value(*route), bj::value(*proxy)};
    answer["routeDigest"] = keyedDigest(secret, kEvidenceRouteLabel, json::write(list));
    return answer;
  }
  if (method == "networkDigest") {
    NetworkFingerprint fp = parseNetworkFingerprintId(json::get(params, "fingerprint"));
    answer["networkDigest"] = keyedDigest(secret, kEvidenceNetworkLabel, fp.id());
    return answer;
  }
  throw IpcError("unknown_method", "unknown method " + std::string(method));
}

}  // namespace qb::helper
