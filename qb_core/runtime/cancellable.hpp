#pragma once

// Racing an operation against a cancel token. Kept apart from CancelToken so
// that code which only holds or fires a token does not pull in Asio's
// awaitable operators.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::rt {

// Runs `op` until it ends or the token is cancelled; on cancellation the
// operation is cancelled and OperationCancelled is thrown.
template <class T>
boost::asio::awaitable<T> cancellable(boost::asio::awaitable<T> op, CancelToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  token.throwIfCancelled();
  auto r = co_await (detail::capture(std::move(op)) || token.wait());
  if (r.index() == 1) throw OperationCancelled();
  co_return detail::unwrap<T>(std::get<0>(std::move(r)));
}

}  // namespace qb::rt
