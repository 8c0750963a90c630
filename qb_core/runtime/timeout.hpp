#pragma once

// Time limits on coroutines, on the project timer (so manual time applies).
// `op || timer` waits for the losing side to finish cancelling: only wrap
// operations that support per-operation cancellation (Asio sockets, timers,
// and everything built on Notifier).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::rt {

namespace detail {

// `a || b` waits for the first operation to *succeed*: an operation that
// fails would wait for the timer and be reported as a time-out. So the
// operation's failure is carried as a value and thrown again afterwards.
// A struct, not a bare variant: Asio's operators flatten variant results.
// An optional and an exception_ptr rather than a variant of the two: both
// members always start initialised, where a variant moved through a
// coroutine frame made optimising g++ report its inactive member as read
// uninitialised.
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Outcome<T>> capture(boost::asio::awaitable<T> op) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

template <class T>
T unwrap(Outcome<T>&& outcome) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace detail

class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

inline boost::asio::awaitable<void> sleepFor(LoopClock::duration d) {
  Timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The result of `op`, or TimeoutError when `limit` passes first (op is cancelled).
template <class T>
boost::asio::awaitable<T> withTimeout(boost::asio::awaitable<T> op, LoopClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (detail::capture(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) throw TimeoutError();
  co_return detail::unwrap<T>(std::get<0>(std::move(r)));
}

// Like withTimeout, but a time-out is an absent result instead of an error.
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> tryWithTimeout(
    boost::asio::awaitable<T> op, LoopClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (detail::capture(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(detail::unwrap<T>(std::get<0>(std::move(r))));
}

}  // namespace qb::rt
