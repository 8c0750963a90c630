#pragma once

// Races an operation against a CancelToken without cancelling the operation.
// When the token fires first the caller gets "none" at once while the
// operation runs on to its end on the same executor; if it then fails, the
// failure goes to `lateError` instead of vanishing. This suits operations
// that cannot be cancelled part-way (a vpncmd run, a file write), which
// `cancellable` would have to wait for; see the house rule on `op || timer`.
//
// The operation runs detached from the caller: it must not refer to the
// caller's locals. A caller cancelled through Asio (a withTimeout around
// orCancel) leaves the operation running the same way.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"

namespace qb::rt {

// Where an error goes that ends an operation nobody waits for any more.
// Cancellations are not passed on. Empty: reportUnhandled.
using LateError = std::function<void(std::exception_ptr)>;

// The value, or none when the token fired first. For void: true when the
// operation ended, false when the token fired first.
template <class T>
using OrCancelResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
struct CancelRace {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<std::variant<Stored, std::exception_ptr>> outcome;
  Notifier ended;
  bool abandoned = false;
  LateError lateError;

  void reportLate(const std::exception_ptr& e) const {
    if (isCancellation(e)) return;
    if (lateError)
      lateError(e);
    else
      reportUnhandled(e);
  }
  void finish(std::variant<Stored, std::exception_ptr> result) {
    if (abandoned) {
      if (result.index() == 1) reportLate(std::get<1>(result));
      return;
    }
    outcome.emplace(std::move(result));
    ended.notifyAll();
  }
  // The caller stops waiting: an outcome it did not take is late from now on.
  void abandon() {
    if (abandoned) return;
    abandoned = true;
    if (outcome && outcome->index() == 1) reportLate(std::get<1>(*outcome));
    outcome.reset();
  }
};

template <class T>
boost::asio::awaitable<void> waitEnded(std::shared_ptr<CancelRace<T>> race) {
  while (!race->outcome) co_await race->ended.wait();
}

}  // namespace detail

template <class T>
boost::asio::awaitable<OrCancelResult<T>> orCancel(boost::asio::awaitable<T> op, CancelToken token,
                                                   LateError lateError = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Race = detail::CancelRace<T>;
  if (token.isCancelled()) co_return OrCancelResult<T>{};

  auto race = std::make_shared<Race>();
  race->lateError = std::move(lateError);
  // The executor first: g++ 12 destroys the temporaries of a full
  // expression holding co_await (here the handler and its copy of `race`)
  // twice.
  const auto executor = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(op), [race](std::exception_ptr e) {
      if (e)
        race->finish(e);
      else
        race->finish(std::monostate{});
    });
  } else {
    boost::asio::co_spawn(executor, std::move(op), [race](std::exception_ptr e, T value) {
      if (e)
        race->finish(e);
      else
        race->finish(typename Race::Stored(std::move(value)));
    });
  }

  // Abandons the race on every way out that does not take the outcome,
  // including an Asio cancellation of this caller.
  struct Leave {
    explicit Leave(std::shared_ptr<Race> r) : race(std::move(r)) {}
    ~Leave() {
      if (race) race->abandon();
    }
    std::shared_ptr<Race> race;
  } leave(race);

  co_await (detail::waitEnded(race) || token.wait());
  // An operation that ended in the same step as the token still counts.
  if (!race->outcome) co_return OrCancelResult<T>{};
  leave.race.reset();
  auto& outcome = *race->outcome;
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (std::is_void_v<T>)
    co_return true;
  else
    co_return OrCancelResult<T>(std::move(std::get<0>(outcome)));
}

}  // namespace qb::rt
