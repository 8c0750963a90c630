/*
 * Judges the request head a proxy client has sent so far. readConnectHead looks for the blank line
 * that ends the head, cuts the bytes before it into lines, checks the method and then gives the
 * remaining lines to proxyAuthorized, which compares the credentials through sameText. Nothing is
 * kept between calls, so the caller passes all the bytes collected since the start each time.
 */
#include "helper/cdn/connect_head.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "helper/cdn/ws_frame.hpp"
#include "qb_core/util/base64.hpp"

namespace qb::helper {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalsLower(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerWord[i]) return false;
  return true;
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // Only the common prefix is compared here; the length test below makes "Basic ab" and "Basic
  // abc" differ.
  int diff = n ? CRYPTO_memcmp(a.data(), b.data(), n) : 0;
  diff |= static_cast<int>(a.size() != b.size());
  return diff == 0;
}

bool proxyAuthorized(const std::vector<std::string_view>& lines, std::string_view expected) {
  for (auto line : lines) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon < 1) continue;
    if (!equalsLower(trim(line.substr(0, colon)), "proxy-authorization")) continue;
    return sameText(trim(line.substr(colon + 1)), expected);
  }
  return false;
}

ConnectHeadResult readConnectHead(std::span<const std::uint8_t> collected, std::string_view expectedAuth) {
  ConnectHeadResult r;
  auto end = findHeadEnd(collected);
  if (!end) {
    r.verdict =
        collected.size() > kConnectHeadLimit ? ConnectHeadVerdict::tooLong : ConnectHeadVerdict::needMore;
    return r;
  }
  // findHeadEnd gives the index of the marker's first CR, and the marker is four bytes long: an
  // end found at 100 puts the rest at 104.
  r.restAt = *end + 4;
  // Latin-1: one character per byte.
  std::string_view head(reinterpret_cast<const char*>(collected.data()), *end);
  std::vector<std::string_view> lines;
  // The head stops before the end marker, so its last line has no CR LF and is pushed as the tail.
  // Even an empty head yields one line, which keeps front() below valid.
  for (std::size_t at = 0;;) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) {
      lines.push_back(head.substr(at));
      break;
    }
    lines.push_back(head.substr(at, next - at));
    at = next + 2;
  }
  if (!lines.front().starts_with("CONNECT ")) {
    r.verdict = ConnectHeadVerdict::notConnect;
    return r;
  }
  std::vector<std::string_view> rest(lines.begin() + 1, lines.end());
  if (!proxyAuthorized(rest, expectedAuth)) {
    r.verdict = ConnectHeadVerdict::unauthorized;
    return r;
  }
  r.verdict = ConnectHeadVerdict::accepted;
  // Copied, because the lines are views into the caller's bytes.
  r.firstLine = std::string(lines.front());
  return r;
}

}  // namespace qb::helper
