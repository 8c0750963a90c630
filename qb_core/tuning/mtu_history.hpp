#pragma once

// What the session history says about one network's MTU: whether a test ran
// there, and whether its newest reading is recent and large enough.

#include <vector>

#include "qb_core/ranking/memory_time.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::MtuPolicy {

// Whether some session on this network (the same fingerprint) ran an MTU test.
bool mtuTested(const NetworkFingerprint& fingerprint, const std::vector<DiagnosticsEntry>& history);

// Whether the newest MTU reading of this network (by fingerprint id; the
// later record wins a tie of times) is under 30 days old, not in the future,
// and at least `value`.
bool lastReadingAtLeast(const NetworkFingerprint& fingerprint, const std::vector<DiagnosticsEntry>& history,
                        int value, MemoryTime now);

}  // namespace qb::MtuPolicy
