#pragma once

// A timer slot of the controller: at most one pending firing, which a new
// start replaces and a cancel drops. A firing that was already queued when
// it was cancelled or replaced does nothing, and none runs once the slot is
// gone, so a callback may touch its owner freely.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "qb_core/runtime/timer.hpp"

namespace qb::app {

class OneShotTimer {
 public:
  explicit OneShotTimer(boost::asio::any_io_executor ex) : _ex(std::move(ex)) {}
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer() { cancel(); }

  void start(rt::LoopClock::duration delay, std::function<void()> fire) {
    cancel();
    _armed = std::make_shared<bool>(true);
    _timer = std::make_unique<rt::Timer>(_ex, delay);
    _timer->async_wait(
        [armed = std::weak_ptr<bool>(_armed), fire = std::move(fire)](const boost::system::error_code& ec) {
          auto live = armed.lock();
          if (ec || !live || !*live) return;
          *live = false;
          fire();
        });
  }

  void cancel() {
    if (_armed) *_armed = false;
    _armed.reset();
    if (_timer) _timer->cancel();
    _timer.reset();
  }

  bool running() const noexcept { return _armed && *_armed; }

 private:
  boost::asio::any_io_executor _ex;
  std::unique_ptr<rt::Timer> _timer;
  std::shared_ptr<bool> _armed;
};

}  // namespace qb::app
