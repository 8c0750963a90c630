#pragma once

// The tag lives in the core library: the support redactor names servers the
// same way the helper's logs do.
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
using qb::qbAddrTag;
}  // namespace qb::helper
