#pragma once

#include <string_view>

namespace qb {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no
// cut sequence.
bool isValidUtf8(std::string_view bytes) noexcept;

}  // namespace qb
