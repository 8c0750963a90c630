#pragma once

// Work that runs in real time off the loop while the loop waits for it (a
// thread reading the system's trust store). A test that drives the manual
// clock takes a loop with nothing ready for idle and moves the clock on:
// while such work is in flight it waits in real time instead, so a wait
// for the work is not cut short by a clock that ran past nothing.

#include <atomic>

namespace qb::rt {

class RealWork {
 public:
  RealWork() { count().fetch_add(1); }
  ~RealWork() { count().fetch_sub(1); }
  RealWork(const RealWork&) = delete;
  RealWork& operator=(const RealWork&) = delete;

  static bool inFlight() { return count().load() > 0; }

 private:
  static std::atomic<int>& count();
};

}  // namespace qb::rt
