#pragma once

// Standard Base64 and the Basic authorization value built on it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qb {

// Standard Base64 with padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// "Basic " + Base64 of the UTF-8 bytes of user ":" password.
std::string basicProxyAuth(std::string_view user, std::string_view password);

}  // namespace qb
