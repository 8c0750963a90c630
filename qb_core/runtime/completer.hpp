#pragma once

// One result awaited by many: pending calls by id, joined look-ups, a run's
// completion. Copies are handles to the same result. `SharedTask` starts a
// coroutine once and lets any number of callers await its result.

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "qb_core/runtime/notifier.hpp"

namespace qb::rt {

template <class T>
class Completer {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    std::optional<std::variant<Stored, std::exception_ptr>> result;
    Notifier done;
  };

 public:
  Completer() : _s(std::make_shared<State>()) {}

  bool isCompleted() const noexcept { return _s->result.has_value(); }
  // Two handles of the same result.
  bool sameAs(const Completer& other) const noexcept { return _s == other._s; }

  // The first completion wins; later ones are ignored and return false.
  template <class... A>
  bool complete(A&&... value) {
    if (_s->result) return false;
    _s->result.emplace(std::in_place_index<0>, std::forward<A>(value)...);
    _s->done.notifyAll();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (_s->result) return false;
    _s->result.emplace(std::in_place_index<1>, std::move(e));
    _s->done.notifyAll();
    return true;
  }

  // Waits for the result; each waiter gets its own copy. Cancelling one
  // waiter leaves the others waiting.
  boost::asio::awaitable<T> wait() const { return waitOn(_s); }

 private:
  // A free coroutine holding the state, so the awaitable outlives this handle.
  static boost::asio::awaitable<T> waitOn(std::shared_ptr<State> s) {
    while (!s->result) co_await s->done.wait();
    if (s->result->index() == 1) std::rethrow_exception(std::get<1>(*s->result));
    if constexpr (!std::is_void_v<T>) co_return std::get<0>(*s->result);
  }

  std::shared_ptr<State> _s;
};

template <class T>
class SharedTask {
 public:
  // `where` is an executor or an io_context.
  template <class Where>
  static SharedTask start(Where&& where, boost::asio::awaitable<T> op) {
    SharedTask task;
    auto c = task._result;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(std::forward<Where>(where), std::move(op), [c](std::exception_ptr e) mutable {
        if (e)
          c.fail(e);
        else
          c.complete();
      });
    } else {
      boost::asio::co_spawn(std::forward<Where>(where), std::move(op),
                            [c](std::exception_ptr e, T v) mutable {
                              if (e)
                                c.fail(e);
                              else
                                c.complete(std::move(v));
                            });
    }
    return task;
  }

  boost::asio::awaitable<T> wait() const { return _result.wait(); }
  bool isCompleted() const noexcept { return _result.isCompleted(); }
  // Two handles of the same task.
  bool sameAs(const SharedTask& other) const noexcept { return _result.sameAs(other._result); }

 private:
  SharedTask() = default;
  Completer<T> _result;
};

}  // namespace qb::rt
