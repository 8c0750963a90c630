/*
 * Returns freed heap pages to the system, at once or after a delay; without glibc the release does
 * nothing. One process-wide flag merges delayed requests that overlap.
 */
#include "helper/client/heap_trim.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {
namespace {

std::atomic<bool> gReleasePending{false};

// Cleared however the wait ends, also when the loop is destroyed first.
struct PendingRelease {
  PendingRelease() = default;
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;
  ~PendingRelease() { gReleasePending = false; }
};

boost::asio::awaitable<void> releaseAfter(std::chrono::milliseconds delay) {
  const PendingRelease pending;
  co_await rt::sleepFor(delay);
  releaseFreedHeap();
}

}  // namespace

void releaseFreedHeap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void releaseFreedHeapSoon(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay) {
  // The exchange sets the flag and reads its old value in one step, so of two threads calling
  // together only one spawns.
  if (gReleasePending.exchange(true)) return;
  rt::spawn(executor, releaseAfter(delay));
}

}  // namespace qb::helper
