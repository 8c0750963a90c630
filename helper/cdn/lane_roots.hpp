#pragma once

// Root certificates the CDN's edges chain to, trusted by lanes in addition to
// the system's roots (a system store may lack the newer ones).

#include <string_view>
#include <vector>

namespace qb::helper {

// PEM texts, in the order they are added.
std::vector<std::string_view> laneExtraRoots();

}  // namespace qb::helper
