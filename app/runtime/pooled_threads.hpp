#pragma once

// Qt's raster painter fills large areas on the global thread pool's
// threads. At exit the pool joins them in its destructor, but a joined
// thread is still ending: its last reference to its own thread data goes
// only when it is gone, after the join returned. A leak check at the
// process's exit that runs in that moment reads the data as lost. Joining
// the pool before the end and waiting until its threads have left the
// process closes that window.

#include <chrono>

namespace qb::app {

// Waits for the pool's work, joins its threads and waits until the last of
// them has ended, each wait at most `limit`. True when none is left.
bool joinPooledThreads(std::chrono::milliseconds limit = std::chrono::seconds(2));

// How many of this process's threads are the pool's ("Thread (pooled)").
int pooledThreadCount();

}  // namespace qb::app
