#pragma once

// The fields of the kernel's socket tables ("/proc/net/tcp", "/proc/net/udp"
// and their IPv6 twins): one line a socket, blank-separated fields, endpoints
// as hex address and port.

#include <charconv>
#include <string>
#include <string_view>

namespace qb::helper::proc_net {

// The next blank-separated field of `rest`, which moves past it.
inline std::string_view nextField(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
  auto field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

// The whole of `text` as a number in `base`.
template <typename T>
bool parseNumber(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:26CA" (or 32 hex digits before the colon for IPv6): the address's
// hex digits as written and the port.
inline bool parseEndpoint(std::string_view text, std::string& address, int& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto addressText = text.substr(0, colon);
  if (addressText.size() != 8 && addressText.size() != 32) return false;
  for (char c : addressText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  auto portText = text.substr(colon + 1);
  unsigned value = 0;
  if (portText.size() != 4 || !parseNumber(portText, 16, value)) return false;
  address.assign(addressText);
  port = static_cast<int>(value);
  return true;
}

}  // namespace qb::helper::proc_net
