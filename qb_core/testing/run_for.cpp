#include "qb_core/testing/run_for.hpp"

#include "qb_core/runtime/real_work.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::testing {

using rt::LoopClock;
using rt::ManualClock;

namespace {

// Asio arms its timerfd with the (capped) wait the clock traits give, so a
// move of the manual clock is seen only when that fires. A zero-delay timer
// makes the reactor check its timers at once and, while re-arming, report
// the next due time to the clock.
std::size_t kickAndPoll(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  rt::Timer kick(io, LoopClock::duration::zero());
  bool fired = false;
  kick.async_wait([&](auto) { fired = true; });
  std::size_t n = 0;
  while (!fired) {
    std::size_t k = io.poll();
    if (io.stopped()) io.restart();
    n += k;
    if (k == 0 && !fired) n += io.run_one_for(std::chrono::microseconds(100));
  }
  --n;  // the kick itself
  for (std::size_t k; (k = io.poll()) > 0;) n += k;
  return n;
}

}  // namespace

std::size_t settle(boost::asio::io_context& io) {
  if (!ManualClock::active()) {
    if (io.stopped()) io.restart();
    return io.poll();
  }
  return kickAndPoll(io);
}

std::size_t advance(boost::asio::io_context& io, LoopClock::duration d) {
  ManualClock::advance(d);
  return settle(io);
}

bool driveUntil(boost::asio::io_context& io, const std::function<bool()>& done, LoopClock::duration deadline,
                const RunOptions& opts) {
  const auto realEnd = std::chrono::steady_clock::now() + opts.realLimit;
  const auto end = LoopClock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > realEnd) return false;
    if (io.stopped()) io.restart();
    if (io.poll() > 0) continue;
    if (done()) break;
    if (!ManualClock::active()) {
      if (LoopClock::now() >= end) return false;
      io.run_one_for(std::chrono::milliseconds(5));
      continue;
    }
    // Idle on the manual clock: fire what is due and learn the next due time.
    ManualClock::clearNextDue();
    if (kickAndPoll(io) > 0) continue;
    if (opts.realIdleGrace.count() > 0 && io.run_one_for(opts.realIdleGrace) > 0) continue;
    // Work off the loop that the loop waits for: real time passes, not the
    // manual clock's.
    if (opts.waitForRealWork && rt::RealWork::inFlight()) {
      io.run_one_for(std::chrono::milliseconds(1));
      continue;
    }
    auto now = LoopClock::now();
    if (now >= end) return false;
    auto next = ManualClock::nextDue();
    ManualClock::advance((next ? std::min(*next, end) : end) - now);
  }
  return true;
}

}  // namespace qb::testing
