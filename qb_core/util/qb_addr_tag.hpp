#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// "peer <FNV-1a 32 of the text>": names a server in a log line, and in a
// support package, without its address. None counts as the empty text.
std::string qbAddrTag(std::optional<std::string_view> text);

}  // namespace qb
