#pragma once

// Small ASCII text helpers shared by every folder. They change ASCII letters
// and blanks only; other bytes (UTF-8 included) pass through as they are.

#include <string>
#include <string_view>

namespace qb {

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool isAsciiBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without ASCII blanks at either end (a view into `text`).
std::string_view trimAscii(std::string_view text) noexcept;

// A copy with A..Z replaced by a..z and nothing else.
std::string lowerAscii(std::string_view text);

}  // namespace qb
