#pragma once

// A single-subscriber stream of byte chunks with back-pressure, shared by its
// producer (a socket reader, a lane) and its one consumer (a framer, a
// bridge). Copies are handles to the same stream.

#include <cstdint>
#include <functional>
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

  // A stream without a producer run of its own: a `next` that finds nothing
  // queued takes the chunk through `read`, in the consumer's run. The chunk
  // then reaches its consumer without a hand-over between runs (a wake-up
  // and a loop step less), and nothing is read before it is asked for.
  // `read` answers none at the end; what it throws reaches the consumer as
  // it is (a failure that ends the stream is for `read` to close it with
  // first). Once the stream is closed or cancelled, `read` is not called.
  // A `next` given up while `read` runs gives up the read with it (a socket
  // read is cancelled), but a chunk read in the same step as the give-up is
  // the abandoned call's: its consumer reads in one run and races `next`
  // against nothing.
  using Reader = std::function<boost::asio::awaitable<std::optional<Bytes>>()>;
  static ByteStream pulledThrough(Reader read) {
    ByteStream stream(0);
    stream._read = std::make_shared<const Reader>(std::move(read));
    return stream;
  }

  // Producer side.
  boost::asio::awaitable<bool> push(Bytes chunk) { return pushOn(_q, std::move(chunk)); }
  bool tryPush(Bytes chunk) { return _q->tryPush(std::move(chunk)); }
  void close(std::exception_ptr error = nullptr) { _q->close(std::move(error)); }
  // True once the consumer cancelled: the producer should stop reading.
  bool cancelled() const noexcept { return _q->cancelled(); }

  // Consumer side: the next chunk, absent at the end; throws the producer's error.
  boost::asio::awaitable<std::optional<Bytes>> next() { return nextOn(_q, _read); }
  void cancel() { _q->cancel(); }

  // `next` in two steps, for a consumer that holds the stream while it
  // waits and so needs no run of `next`'s own: the reader that `next` would
  // call now (none when chunks are queued, the producer pushes, or the
  // stream is closed; then `next` it is), and what `next` answers after the
  // reader gave `chunk` (false: the stream was closed while it read, and
  // its own answer comes from `next`).
  const Reader* readerNow() const noexcept {
    return _read && _q->size() == 0 && _q->open() ? _read.get() : nullptr;
  }
  bool tookRead(const std::optional<Bytes>& chunk) {
    if (!_q->open()) return false;
    if (!chunk) _q->close();
    return true;
  }

 private:
  // Coroutines that hold the queue, so a wait outlives the handle it came from.
  static boost::asio::awaitable<bool> pushOn(std::shared_ptr<AsyncQueue<Bytes>> q, Bytes chunk) {
    co_return co_await q->push(std::move(chunk));
  }
  static boost::asio::awaitable<std::optional<Bytes>> nextOn(std::shared_ptr<AsyncQueue<Bytes>> q,
                                                             std::shared_ptr<const Reader> read) {
    if (!read || q->size() > 0 || !q->open()) co_return co_await q->pop();
    std::optional<Bytes> chunk = co_await (*read)();
    // Closed or cancelled while it read: the stream's own answer counts.
    if (!q->open()) co_return co_await q->pop();
    if (!chunk) q->close();
    co_return chunk;
  }

  std::shared_ptr<AsyncQueue<Bytes>> _q;
  std::shared_ptr<const Reader> _read;  // none: the producer pushes
};

}  // namespace qb::rt
