#pragma once

// Text checks shared by the server directory and the CDN endpoints.

#include <string>
#include <string_view>

namespace qb {

// ^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$ on the text as given: 1 to
// 253 letters, digits, dots and hyphens, beginning and ending with a letter
// or digit.
bool matchesHostPattern(std::string_view text) noexcept;

}  // namespace qb
