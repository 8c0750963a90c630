#pragma once

// Whether the kernel announced a change of this network namespace's links,
// IPv4 addresses or IPv4 routes since the last look: what `ip` would print
// about the default route cannot differ without one. A read of the physical
// route once a second then runs `ip` only after a change.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace qb::helper {

class RouteChangeWatch {
 public:
  // None when the kernel's announcements cannot be received here.
  static std::shared_ptr<RouteChangeWatch> open(const boost::asio::any_io_executor& executor);
  ~RouteChangeWatch();
  RouteChangeWatch(const RouteChangeWatch&) = delete;
  RouteChangeWatch& operator=(const RouteChangeWatch&) = delete;

  // True when something may have changed since the last call (also whenever
  // the watch lost track, for good once it broke); clears the mark.
  bool takeChanged();

  struct State;

 private:
  explicit RouteChangeWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> _state;
};

}  // namespace qb::helper
