#pragma once

// The helper's name for the core's descriptor owner.

#include "qb_core/util/unique_fd.hpp"

namespace qb::helper {

using qb::UniqueFd;

}  // namespace qb::helper
