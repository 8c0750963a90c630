#pragma once

// What the account side of the controller keeps between its steps: the
// account check after connecting, and one account refresh window.

#include <boost/asio/any_io_executor.hpp>

#include "app/connection/one_shot_timer.hpp"

namespace qb::app {

// One account check after connecting: a 10 s window of tries, told apart by
// identity (a refresh that is no longer the controller's schedules nothing).
struct ProtectedRefresh {
  explicit ProtectedRefresh(const boost::asio::any_io_executor& ex) : windowTimer(ex), retryTimer(ex) {}

  OneShotTimer windowTimer;
  OneShotTimer retryTimer;
  bool inFlight = false;
  bool windowOver = false;

  void cancel() {
    windowTimer.cancel();
    retryTimer.cancel();
  }
};

// One account refresh window: up to five ticks, at most one refresh of its
// own at a time.
struct AccountWindow {
  int ticks = 0;
  bool running = false;
};

}  // namespace qb::app
