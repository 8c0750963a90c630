#pragma once

// The abort token of one run of the automatic throughput experiment: a
// one-shot signal that every wait of the run races. Copies are handles to
// the same token; the run that made it owns it.

#include <boost/asio/awaitable.hpp>

#include "qb_core/runtime/completer.hpp"

namespace qb {

class ExperimentAbort {
 public:
  // Raises the token. Any number of calls is safe: only the first completes
  // the signal. Waiters wake in a later loop step, never inside the call.
  void abort() {
    if (_signal.isCompleted()) return;
    _signal.complete();
  }
  // True from the moment abort returns.
  bool aborted() const noexcept { return _signal.isCompleted(); }
  // Completes once the token is raised; at once when it already is.
  boost::asio::awaitable<void> wait() const { return _signal.wait(); }

 private:
  rt::Completer<void> _signal;
};

// The plan speed sheet's cancel token has the same shape and the same
// operation.
using PlanSpeedCancel = ExperimentAbort;

}  // namespace qb
