#pragma once

// Fire-and-forget coroutines whose escaping exceptions are logged as
// "unhandled error: ..." instead of vanishing. Cancellation at shutdown is
// not an error and is not logged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qb::rt {

// Where unhandled errors go (standard error until the process sets its logger).
void setUnhandledErrorSink(std::function<void(std::string_view line)> sink);
void reportUnhandled(std::exception_ptr e);

// `where` is an executor or an io_context.
template <class Where>
void spawn(Where&& where, boost::asio::awaitable<void> op) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(op),
                        [](std::exception_ptr e) { reportUnhandled(e); });
}

// Pass a coroutine lambda: co_spawn keeps it (and its captures) alive.
template <class Where, class F>
requires std::is_invocable_v<F>
void spawn(Where&& where, F&& coroutineFn) {
  boost::asio::co_spawn(std::forward<Where>(where), std::forward<F>(coroutineFn),
                        [](std::exception_ptr e) { reportUnhandled(e); });
}

}  // namespace qb::rt
