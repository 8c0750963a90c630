#pragma once

// Time limits on coroutines, on the project timer (so manual time applies).
// `op || timer` waits for the losing side to finish cancelling: only wrap
// operations that support per-operation cancellation (Asio sockets, timers,
// and everything built on Notifier).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "qb_core/runtime/clock.hpp"

namespace qb::rt {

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
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) throw TimeoutError();
  if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(r));
}

// Like withTimeout, but a time-out is an absent result instead of an error.
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> tryWithTimeout(
    boost::asio::awaitable<T> op, LoopClock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::get<0>(std::move(r)));
}

}  // namespace qb::rt
