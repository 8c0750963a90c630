#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::helper {

// "peer <FNV-1a 32 of the text>": names a server in a log line without its
// address. None counts as the empty text.
std::string qbAddrTag(std::optional<std::string_view> text);

}  // namespace qb::helper
