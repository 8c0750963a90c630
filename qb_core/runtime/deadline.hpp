#pragma once

// A time limit that acts by closing something (a socket) when it passes.
// Closing ends every pending operation on the socket, which is sure to work
// for TLS streams too, where cancelling one operation is not.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::rt {

class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, LoopClock::duration limit, std::function<void()> onExpire)
      : _s(std::make_shared<State>(ex, limit)) {
    _s->onExpire = std::move(onExpire);
    _s->timer.async_wait([s = _s](const boost::system::error_code& ec) {
      if (ec || s->disarmed) return;
      s->expired = true;
      if (s->onExpire) s->onExpire();
    });
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void disarm() noexcept {
    if (!_s) return;
    _s->disarmed = true;
    _s->onExpire = nullptr;
    _s->timer.cancel();
  }
  bool expired() const noexcept { return _s->expired; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, LoopClock::duration limit) : timer(ex, limit) {}
    Timer timer;
    std::function<void()> onExpire;
    bool expired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> _s;
};

}  // namespace qb::rt
