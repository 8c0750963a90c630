/*
 * Keeps connects waiting while crash recovery runs: the gate starts completed, beginRecovery swaps
 * in a new one, and endRecovery completes it.
 */
#include "helper/engine/lifecycle.hpp"

#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;

Lifecycle::Lifecycle() { _recoveryGate.complete(); }

void Lifecycle::beginRecovery() {
  if (_recoveryGate.isCompleted()) _recoveryGate = rt::Completer<void>();
}

void Lifecycle::endRecovery() { _recoveryGate.complete(); }

asio::awaitable<void> Lifecycle::recovered() const {
  // Waits on a local copy, since beginRecovery may reassign the member meanwhile.
  auto gate = _recoveryGate;
  co_await gate.wait();
}

asio::awaitable<bool> Lifecycle::recoveredWithin(rt::LoopClock::duration limit) const {
  auto gate = _recoveryGate;
  if (gate.isCompleted()) co_return true;
  try {
    co_await rt::withTimeout(gate.wait(), limit);
  } catch (const rt::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

}  // namespace qb::helper
