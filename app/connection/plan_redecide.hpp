#pragma once

// The comparison of plan network keys behind the re-decision on a new
// network, and their text in its log line.

#include <string>

#include "app/connection/controller_records.hpp"

namespace qb::app {

// Without `confirm`: moved when both interface-name transports are known
// and differ. Then (and always with `confirm`): moved when both system
// transports are known and differ, or both metered flags are given and
// differ. Without a system transport never moved by it.
bool planNetworkMoved(const PlanNetworkKey& old, const PlanNetworkKey& now, bool confirm);

// "wifi/-/-": the names' transport, the system's ("-" for none), then
// "metered", "unmetered" or "-".
std::string planNetworkLabel(const PlanNetworkKey& key);

}  // namespace qb::app
