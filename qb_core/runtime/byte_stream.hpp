#pragma once

// A single-subscriber stream of byte chunks with back-pressure, shared by its
// producer (a socket reader, a lane) and its one consumer (a framer, a
// bridge). Copies are handles to the same stream.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qb_core/runtime/async_queue.hpp"

namespace qb::rt {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

class ByteStream {
 public:
  // At most `capacity` chunks wait before `push` waits for the consumer.
  explicit ByteStream(std::size_t capacity = 16) : _q(std::make_shared<AsyncQueue<Bytes>>(capacity)) {}

  // Producer side.
  boost::asio::awaitable<bool> push(Bytes chunk) { return pushOn(_q, std::move(chunk)); }
  bool tryPush(Bytes chunk) { return _q->tryPush(std::move(chunk)); }
  void close(std::exception_ptr error = nullptr) { _q->close(std::move(error)); }
  // True once the consumer cancelled: the producer should stop reading.
  bool cancelled() const noexcept { return _q->cancelled(); }

  // Consumer side: the next chunk, absent at the end; throws the producer's error.
  boost::asio::awaitable<std::optional<Bytes>> next() { return nextOn(_q); }
  void cancel() { _q->cancel(); }

 private:
  // Coroutines that hold the queue, so a wait outlives the handle it came from.
  static boost::asio::awaitable<bool> pushOn(std::shared_ptr<AsyncQueue<Bytes>> q, Bytes chunk) {
    co_return co_await q->push(std::move(chunk));
  }
  static boost::asio::awaitable<std::optional<Bytes>> nextOn(std::shared_ptr<AsyncQueue<Bytes>> q) {
    co_return co_await q->pop();
  }

  std::shared_ptr<AsyncQueue<Bytes>> _q;
};

}  // namespace qb::rt
