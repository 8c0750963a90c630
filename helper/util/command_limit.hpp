#pragma once

#include <chrono>
#include <optional>

namespace qb::helper {

// The time left of an overall budget for the next program run: none without
// a budget, otherwise budget minus elapsed but never under one second.
std::optional<std::chrono::nanoseconds> commandLimit(std::optional<std::chrono::nanoseconds> budget,
                                                     std::chrono::nanoseconds elapsed);

}  // namespace qb::helper
