#pragma once

// Trimming UTF-8 text the way the other programs of the system trim theirs:
// ASCII white space and the Unicode spaces at either end.

#include <cstddef>
#include <string_view>

namespace qb {

// Decodes the UTF-8 sequence at s[i] and sets `len` to its byte count;
// malformed bytes count as one code point of their own, so nothing is skipped.
char32_t decodeUtf8At(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// White space as a text trim removes it: ASCII blanks and the Unicode spaces.
bool isTrimmedBlank(char32_t c) noexcept;

// The text without white space at either end.
std::string_view trimWhitespace(std::string_view s) noexcept;

}  // namespace qb
