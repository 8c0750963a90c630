#pragma once

// Text from outside the program (an argument, the account service, the
// helper) as it may reach a terminal: control characters shown escaped,
// bytes that are not UTF-8 shown as hex, and a long text cut with "…".

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::cli {

inline constexpr std::size_t kShownTextLimit = 80;

// At most `limit` characters of `text` as printable text: "\x1b" for ESC,
// "\x85" for a C1 control, "\xff" for a byte that is not UTF-8.
std::string shownText(std::string_view text, std::size_t limit = kShownTextLimit);

}  // namespace qb::cli
