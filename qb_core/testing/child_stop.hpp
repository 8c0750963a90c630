#pragma once

// Ends a daemon a test started: SIGTERM, a bounded wait, then SIGKILL. A
// daemon still busy with a connection, or one that never saw the SIGTERM,
// must not hold the test up.

#include <sys/types.h>

#include <chrono>

namespace qb::testing {

void stopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace qb::testing
