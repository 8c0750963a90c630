#pragma once

// Qt ends its own threads (the D-Bus connection's, the thread pool's that
// the raster painter fills with) in destructors of globals at the process's
// exit, and a joined thread is still ending when its join returns: its last
// reference to its thread data goes only when it is gone. A leak check at
// exit that runs in that moment reads the data as lost. A process that
// holds its exit for them closes that window.

#include <chrono>

namespace qb::app {

// Makes the process's exit wait, after the globals' destructors that come
// later than this call (call it first thing in main), until its count of
// threads has held still for a moment: at most two seconds.
void holdExitForEndingThreads();

// First in the app's main and in its test programs': the exit waits for
// ending threads (above) and leaves OpenSSL's state to the system, so that
// a trust store's read still running neither holds the exit nor has its
// state freed under it (`skipOpenSslCleanupAtExit`).
void prepareAppExit();

// This process's threads now.
int threadCount();

// Waits until the count of threads has not changed for `still`, at most
// `limit` in all. Returns the count then.
int waitForEndingThreads(std::chrono::milliseconds still, std::chrono::milliseconds limit);

}  // namespace qb::app
