#pragma once

#include <chrono>
#include <optional>

namespace qb::helper {

// The time a host-network step may take as a whole; none: no bound.
using StepLimit = std::optional<std::chrono::nanoseconds>;

}  // namespace qb::helper
