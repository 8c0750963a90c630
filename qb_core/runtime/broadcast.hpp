#pragma once

// Many listeners, no replay. Each value is delivered in a later loop step, to
// the listeners registered when it was emitted that are still registered at
// delivery; values arrive in emit order. A listener may cancel itself or add
// others while being called.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "qb_core/runtime/async_queue.hpp"
#include "qb_core/runtime/listener_list.hpp"

namespace qb::rt {

template <class T>
class Broadcast {
  using Listeners = ListenerList<std::function<void(const T&)>>;

 public:
  explicit Broadcast(boost::asio::any_io_executor ex) : _ex(std::move(ex)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  Subscription listen(std::function<void(const T&)> fn) { return _listeners.add(std::move(fn)); }

  void emit(T value) {
    if (_listeners.empty()) return;
    boost::asio::post(
        _ex, [snapshot = _listeners.snapshot(), v = std::move(value)] { Listeners::call(snapshot, v); });
  }

  std::size_t listenerCount() const noexcept { return _listeners.size(); }
  bool hasListener() const noexcept { return !_listeners.empty(); }
  const boost::asio::any_io_executor& executor() const noexcept { return _ex; }

 private:
  boost::asio::any_io_executor _ex;
  Listeners _listeners;
};

// A coroutine-side view of a broadcast: buffers every value from the moment
// it is made, so a loop of `next()` calls misses none.
template <class T>
class BroadcastReader {
 public:
  explicit BroadcastReader(Broadcast<T>& source) : _q(std::make_shared<AsyncQueue<T>>()) {
    _sub = source.listen([q = _q](const T& v) { q->tryPush(v); });
  }
  boost::asio::awaitable<std::optional<T>> next() { return nextOn(_q); }
  void close() {
    _sub.cancel();
    _q->close();
  }

 private:
  static boost::asio::awaitable<std::optional<T>> nextOn(std::shared_ptr<AsyncQueue<T>> q) {
    co_return co_await q->pop();
  }
  std::shared_ptr<AsyncQueue<T>> _q;
  Subscription _sub;
};

}  // namespace qb::rt
