#pragma once

// What the firewall says of the kill-switch block when asked.

namespace qb::helper {

enum class KillSwitchState { on, partial, off, unknown };

}  // namespace qb::helper
