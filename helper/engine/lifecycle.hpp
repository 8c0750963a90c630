#pragma once

// The engine's service life: the crash-recovery gate that connects wait for,
// the stopping flag and stop signal of shutdown, and the count of teardowns
// in progress.

#include <boost/asio/awaitable.hpp>

#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper {

class Lifecycle {
 public:
  Lifecycle();

  // Closes the gate until endRecovery.
  void beginRecovery();
  void endRecovery();
  bool recovering() const noexcept { return !_recoveryGate.isCompleted(); }
  // Waits for the gate without limit.
  boost::asio::awaitable<void> recovered() const;
  // Waits for the gate at most `limit`; false when the limit came first.
  boost::asio::awaitable<bool> recoveredWithin(rt::LoopClock::duration limit) const;

  // Shutdown has begun; never undone.
  bool stopping() const noexcept { return _stopSignal.isCancelled(); }
  void beginStop() { _stopSignal.cancel(); }
  // Completes once shutdown has begun.
  const rt::CancelToken& stopSignal() const noexcept { return _stopSignal; }

  int teardowns() const noexcept { return _teardowns; }
  void teardownBegins() noexcept { ++_teardowns; }
  void teardownEnds() noexcept { --_teardowns; }

 private:
  rt::Completer<void> _recoveryGate;
  rt::CancelToken _stopSignal;
  int _teardowns = 0;
};

}  // namespace qb::helper
