#pragma once

// Turning bytes that should be UTF-8 into valid UTF-8 text: each malformed
// sequence (a stray byte, a cut or overlong sequence, a surrogate) becomes
// U+FFFD, the way a browser decodes, so valid text passes byte for byte.

#include <string>
#include <string_view>

namespace qb {

std::string decodeUtf8Replacing(std::string_view bytes);

}  // namespace qb
