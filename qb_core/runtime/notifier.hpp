#pragma once

// The loop's condition variable: coroutines wait until some state they check
// may have changed. Built on the project timer (a wait that never expires,
// woken by cancel), which supports Asio's per-operation cancellation, so a
// waiter can lose an `op || timer` race cleanly.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace qb::rt {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Completes after the next notifyAll (in a later loop step). Throws the
  // cancellation error when the waiting operation is cancelled instead.
  boost::asio::awaitable<void> wait();
  // Wakes every current waiter. Waiters that start later wait for the next call.
  void notifyAll();
  std::size_t waiting() const noexcept { return _waiters->size(); }

 private:
  // One waiting frame and its timer; defined beside wait(), so the timer's
  // header stays out of every file that only holds a notifier.
  struct Entry;
  using List = std::vector<Entry*>;
  // Shared with the waiting frames: a frame destroyed without resuming (a
  // loop shut down under it) takes its entry out even after the notifier is
  // gone, so no notifyAll ever reaches a dead frame.
  std::shared_ptr<List> _waiters = std::make_shared<List>();
};

}  // namespace qb::rt
