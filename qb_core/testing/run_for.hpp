#pragma once

// Runs one coroutine on a loop until it ends, failing the test at a
// deadline. On the manual clock (ManualClock installed) the deadline is in
// manual time and an idle loop jumps the clock to the next due timer, so hours
// of timers run in milliseconds (never while `rt::RealWork` is in flight);
// otherwise it is real time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/co_assert.hpp"

namespace qb::testing {

struct RunOptions {
  // On the manual clock: how long an idle loop waits in real time for real
  // I/O (a socket, a child process) before moving the clock. Zero suits
  // tests whose every event is a timer or happens inside this loop.
  std::chrono::milliseconds realIdleGrace{0};
  // A hang guard in real time, whatever the clock.
  std::chrono::seconds realLimit{60};
  // On the manual clock: wait in real time while `rt::RealWork` is in
  // flight. Off for a test of what happens when such work never ends.
  bool waitForRealWork = true;
};

class RunDeadline : public std::runtime_error {
 public:
  RunDeadline() : std::runtime_error("runFor: the coroutine did not finish before the deadline") {}
};

// Runs every handler that is ready now, timers due on the manual clock
// included (restarting a stopped loop first). Returns the handlers run.
std::size_t settle(boost::asio::io_context& io);

// Moves the manual clock and runs what became due.
std::size_t advance(boost::asio::io_context& io, rt::LoopClock::duration d);

// Drives `io` until `done()` is true. Returns false at the deadline.
bool driveUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                rt::LoopClock::duration deadline, const RunOptions& opts = {});

template <class T>
T runFor(boost::asio::io_context& io, boost::asio::awaitable<T> op, rt::LoopClock::duration deadline,
         const RunOptions& opts = {}) {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      error = e;
      value.emplace();
      finished = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      finished = true;
    });
  }
  if (!driveUntil(
          io, [&] { return finished; }, deadline, opts)) {
    ADD_FAILURE() << "runFor: the coroutine did not finish before the deadline";
    throw RunDeadline();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace qb::testing
