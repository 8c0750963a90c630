#pragma once

// SHA-256 digests written as lower-case hexadecimal, for revisions and keys
// that must be the same on every machine.

#include <string>
#include <string_view>

namespace qb {

// The 64 lower-case hex digits of the SHA-256 digest of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace qb
