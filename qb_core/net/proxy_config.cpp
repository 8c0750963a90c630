/*
 * Turns a "host:port" setting and optional credentials into one proxy value, and prints that value
 * without its credentials. Parsing trims the text, splits it at the last colon and checks the
 * port; the host only has to be non-empty. The parser builds its result through the constructor,
 * which drops empty credentials, so a user name that is present is never empty.
 */
#include "qb_core/net/proxy_config.hpp"

#include <algorithm>
#include <utility>

#include "qb_core/util/ascii.hpp"

namespace qb {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Decimal digits only, with blanks around them allowed; 1..65535.
std::optional<int> parsePort(std::string_view text) noexcept {
  text = trimAscii(text);
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "99999999" reaches 65536 at the fifth digit and stays there, so the range test below refuses
    // it.
    n = std::min(n * 10 + (c - '0'), 65536);  // saturates: no overflow on long texts
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

ProxyConfig::ProxyConfig(std::string host, int port, std::optional<std::string> username,
                         std::optional<std::string> password)
    : _host(std::move(host)),
      _port(port),
      _username(nonEmpty(std::move(username))),
      _password(nonEmpty(std::move(password))) {}

std::optional<ProxyConfig> ProxyConfig::parse(std::string_view text, std::optional<std::string> username,
                                              std::optional<std::string> password) {
  std::string_view trimmed = trimAscii(text);
  if (trimmed.empty()) return std::nullopt;
  // The last colon is the split, so "[::1]:3128" gives host "[::1]" and port 3128.
  auto colon = trimmed.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    throw ProxyConfigFormatException("Expected host:port", std::string(trimmed));
  auto port = parsePort(trimmed.substr(colon + 1));
  if (!port) throw ProxyConfigFormatException("Invalid port", std::string(trimmed));
  return ProxyConfig(std::string(trimmed.substr(0, colon)), *port, std::move(username), std::move(password));
}

std::string ProxyConfig::toString() const {
  std::string s = "ProxyConfig(" + _host + ":" + std::to_string(_port);
  if (hasCredentials()) s += ", credentials: <set>";
  return s + ")";
}

}  // namespace qb
