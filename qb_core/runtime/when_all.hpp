#pragma once

// Runs operations side by side on the caller's executor and waits for every
// one of them. Results come back in the order given. A failure does not stop
// the others: all run to their end, then the failure of the earliest failed
// operation in that order is thrown (Asio's `&&` would cancel the rest).
//
// The operations run detached from the caller: a caller cancelled through
// Asio stops waiting while they run on (they must not refer to its locals),
// and a failure that then has nobody to go to is reported as unhandled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::rt {

// A void operation's place in a result tuple.
template <class T>
using WhenAllSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

struct AllState {
  std::vector<std::exception_ptr> errors;
  std::size_t left = 0;
  bool abandoned = false;
  Notifier ended;

  void finish(std::size_t i, std::exception_ptr e) {
    if (e && abandoned && !isCancellation(e)) reportUnhandled(e);
    if (e && !abandoned) errors[i] = e;
    if (--left == 0) ended.notifyAll();
  }
  void abandon() {
    abandoned = true;
    for (auto& e : errors)
      if (e && !isCancellation(e)) reportUnhandled(std::exchange(e, nullptr));
  }
};

template <class T, class Slots>
boost::asio::awaitable<void> runInto(std::shared_ptr<Slots> slots, std::size_t i,
                                     boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    (*slots)[i].emplace();
  } else {
    (*slots)[i].emplace(co_await std::move(op));
  }
}

template <std::size_t I, class Slots, class T>
boost::asio::awaitable<void> runIntoSlot(std::shared_ptr<Slots> slots, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    std::get<I>(*slots).emplace();
  } else {
    std::get<I>(*slots).emplace(co_await std::move(op));
  }
}

// Runs every operation and throws the first failure in order once all ended.
boost::asio::awaitable<void> awaitAll(std::vector<boost::asio::awaitable<void>> ops);

}  // namespace detail

template <class T>
requires std::is_void_v<T> boost::asio::awaitable<void> whenAll(std::vector<boost::asio::awaitable<T>> ops) {
  return detail::awaitAll(std::move(ops));
}

template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::vector<T>> whenAll(
    std::vector<boost::asio::awaitable<T>> ops) {
  auto slots = std::make_shared<std::vector<std::optional<T>>>(ops.size());
  std::vector<boost::asio::awaitable<void>> filling;
  filling.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i)
    filling.push_back(detail::runInto<T>(slots, i, std::move(ops[i])));
  co_await detail::awaitAll(std::move(filling));
  std::vector<T> out;
  out.reserve(slots->size());
  for (auto& v : *slots) out.push_back(std::move(*v));
  co_return out;
}

// Operations of different types: a tuple of their results (std::monostate
// for a void one).
template <class... T>
requires(sizeof...(T) >=
         2) boost::asio::awaitable<std::tuple<WhenAllSlot<T>...>> whenAll(boost::asio::awaitable<T>... ops) {
  auto slots = std::make_shared<std::tuple<std::optional<WhenAllSlot<T>>...>>();
  std::vector<boost::asio::awaitable<void>> filling;
  filling.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (filling.push_back(detail::runIntoSlot<I>(slots, std::move(ops))), ...);
  }
  (std::index_sequence_for<T...>{});
  co_await detail::awaitAll(std::move(filling));
  co_return std::apply([](auto&... v) { return std::tuple<WhenAllSlot<T>...>(std::move(*v)...); }, *slots);
}

}  // namespace qb::rt
