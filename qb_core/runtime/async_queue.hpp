#pragma once

// A single-consumer queue for coroutines on one loop. With a capacity, `push`
// waits while the queue is full (back-pressure); `tryPush` never waits.
// `close` ends the stream after what is queued (optionally with an error the
// consumer receives after the queued items); `cancel` is the consumer giving
// up: queued items are dropped and producers see `false`.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <exception>
#include <optional>

#include "qb_core/runtime/notifier.hpp"

namespace qb::rt {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity = 0) : _capacity(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // False when the queue is closed or cancelled; the value is then dropped.
  boost::asio::awaitable<bool> push(T value) {
    while (_capacity && _items.size() >= _capacity && open()) co_await _writable.wait();
    co_return tryPush(std::move(value));
  }

  // Queues regardless of capacity; false when closed or cancelled.
  bool tryPush(T value) {
    if (!open()) return false;
    _items.push_back(std::move(value));
    _readable.notifyAll();
    return true;
  }

  // The next item; absent at the end. After a close with an error, throws it
  // once the queued items are taken.
  boost::asio::awaitable<std::optional<T>> pop() {
    while (_items.empty()) {
      if (_cancelled) co_return std::nullopt;
      if (_closed) {
        if (_error) std::rethrow_exception(_error);
        co_return std::nullopt;
      }
      co_await _readable.wait();
    }
    std::optional<T> v(std::move(_items.front()));
    _items.pop_front();
    _writable.notifyAll();
    co_return v;
  }

  void close(std::exception_ptr error = nullptr) {
    if (!open()) return;
    _closed = true;
    _error = std::move(error);
    _readable.notifyAll();
    _writable.notifyAll();
  }

  void cancel() {
    _cancelled = true;
    _items.clear();
    _readable.notifyAll();
    _writable.notifyAll();
  }

  bool open() const noexcept { return !_closed && !_cancelled; }
  bool closed() const noexcept { return _closed; }
  bool cancelled() const noexcept { return _cancelled; }
  std::size_t size() const noexcept { return _items.size(); }

 private:
  std::size_t _capacity;
  std::deque<T> _items;
  bool _closed = false;
  bool _cancelled = false;
  std::exception_ptr _error;
  Notifier _readable;
  Notifier _writable;
};

}  // namespace qb::rt
