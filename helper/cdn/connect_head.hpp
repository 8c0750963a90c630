#pragma once

// The request head a local client sends to the CDN bridge: where it ends,
// whether it is a CONNECT, and whether it carries the bridge's credentials.
// Pure functions, so that the head reader can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/util/base64.hpp"

namespace qb::helper {

inline constexpr std::size_t kConnectHeadLimit = 8192;

enum class ConnectHeadVerdict {
  needMore,      // no end yet: read on
  tooLong,       // no end within the limit: drop the connection
  notConnect,    // answer 405
  unauthorized,  // answer 407
  accepted,
};

struct ConnectHeadResult {
  ConnectHeadVerdict verdict = ConnectHeadVerdict::needMore;
  std::string firstLine;   // for the log line of an accepted request
  std::size_t restAt = 0;  // where the bytes after the head begin
};

// Reads what a client has sent so far against the expected
// "Proxy-Authorization" value.
ConnectHeadResult readConnectHead(std::span<const std::uint8_t> collected, std::string_view expectedAuth);

// Whether the first "Proxy-Authorization" line among `lines` (the head's
// lines after the first) carries exactly `expected`.
bool proxyAuthorized(const std::vector<std::string_view>& lines, std::string_view expected);

// Equality whose time does not depend on where the texts differ.
bool sameText(std::string_view a, std::string_view b) noexcept;

// "Basic " + Base64 of user ":" password (the core's).
using qb::basicProxyAuth;

}  // namespace qb::helper
