/*
 * Holds the exit back by polling the kernel's list of this process's threads. prepareAppExit has
 * the wait registered as an exit handler, which samples threadCount about once a millisecond until
 * the number rests.
 */
#include "app/runtime/exit_threads.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "qb_core/net/trust_store.hpp"

namespace qb::app {

int threadCount() {
  int count = 0;
  std::error_code ec;
  // Each entry is one thread. An error ends the loop with the count so far, 0 if the directory
  // can't be opened.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

int waitForEndingThreads(std::chrono::milliseconds still, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  int count = threadCount();
  auto since = Clock::now();
  while (Clock::now() < until && Clock::now() - since < still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int now = threadCount();
    if (now != count) {
      count = now;
      // A change restarts the quiet period: with 50 ms of stillness asked and a thread gone at 30
      // ms, the wait ends near 80 ms.
      since = Clock::now();
    }
  }
  return count;
}

void holdExitForEndingThreads() {
  static const bool registered = [] {
    // Handlers registered earlier run later: this one after the globals
    // made after it, before the leak check registered at start-up.
    std::atexit([] { waitForEndingThreads(std::chrono::milliseconds(50), std::chrono::seconds(2)); });
    return true;
  }();
  (void)registered;
}

void prepareAppExit() {
  holdExitForEndingThreads();
  skipOpenSslCleanupAtExit();
}

}  // namespace qb::app
