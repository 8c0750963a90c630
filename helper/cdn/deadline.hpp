#pragma once

// The relay's time limits use the core's close-on-expiry deadline.

#include "qb_core/runtime/deadline.hpp"

namespace qb::helper {
using rt::Deadline;
}  // namespace qb::helper
