#pragma once

// Cancellation as state, where a flow names it: a session's cancel flag, a
// stop request. Copies are handles to the same token.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>

#include "qb_core/runtime/notifier.hpp"

namespace qb::rt {

class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("cancelled") {}
};

class CancelToken {
  struct State {
    bool cancelled = false;
    Notifier notifier;
  };

 public:
  CancelToken() : _s(std::make_shared<State>()) {}

  void cancel() {
    if (_s->cancelled) return;
    _s->cancelled = true;
    _s->notifier.notifyAll();
  }
  bool isCancelled() const noexcept { return _s->cancelled; }
  void throwIfCancelled() const {
    if (_s->cancelled) throw OperationCancelled();
  }

  // Completes once the token is cancelled.
  boost::asio::awaitable<void> wait() const { return waitOn(_s); }

 private:
  static boost::asio::awaitable<void> waitOn(std::shared_ptr<State> s) {
    while (!s->cancelled) co_await s->notifier.wait();
  }
  std::shared_ptr<State> _s;
};

}  // namespace qb::rt
