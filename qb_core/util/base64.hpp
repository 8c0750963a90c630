#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/") and the Basic
// authorization value built on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// With "=" padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Padding optional; none for any other character or a length no encoding has.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// "Basic " + Base64 of the UTF-8 bytes of user ":" password.
std::string basicProxyAuth(std::string_view user, std::string_view password);

}  // namespace qb
