#include "helper/client/socket_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>

#include "helper/client/heap_trim.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
// A peer that stops reading must not make the helper's memory grow without
// bound: past this much unsent data its link is cut (it may reconnect). Far
// above what a live client ever lets pile up, since no line may exceed 64 KiB.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// A queue this large when dropped was a burst: its memory goes back to the
// system at once rather than stay with the allocator.
constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;
// How long `close` waits for queued data to leave before hanging up anyway,
// so a stuck peer cannot hold up a close for ever.
constexpr auto kFlushLimit = 5s;

}  // namespace

struct SocketChannel::State {
  State(Socket s, std::optional<PeerCredentials> p) : socket(std::move(s)), peer(p) {}

  Socket socket;
  std::optional<PeerCredentials> peer;
  rt::ByteStream input;
  std::vector<std::uint8_t> readBuffer;  // made at the first read
  std::deque<rt::Bytes> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;    // the one writer coroutine is running
  bool closed = false;     // no more writes are taken
  bool destroyed = false;  // the socket is gone
  rt::Notifier drained;

  // `ending`: the channel object itself goes, perhaps with its loop, so
  // nothing more is started on the loop.
  void destroy(bool ending = false) {
    closed = true;
    if (destroyed) return;
    destroyed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    input.close();
    drop(ending);
  }

  // Drops what is still queued (it can no longer reach the peer).
  void drop(bool ending = false) {
    const bool burst = queuedBytes >= kReleaseAfterBytes;
    std::deque<rt::Bytes>().swap(queue);
    queuedBytes = 0;
    if (!burst) return;
    if (ending)
      releaseFreedHeap();
    else
      releaseFreedHeapSoon(socket.get_executor());
  }
};

asio::awaitable<std::optional<rt::Bytes>> SocketChannel::readChunk(std::weak_ptr<State> weak) {
  auto s = weak.lock();
  if (!s || s->destroyed) co_return std::nullopt;
  if (s->readBuffer.empty()) s->readBuffer.resize(kReadChunk);
  auto [ec, n] =
      co_await s->socket.async_read_some(asio::buffer(s->readBuffer), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The peer's end and our own hang-up end the input quietly; a wait the
    // consumer cancelled leaves it as it was; a socket failure reaches the
    // consumer as the input's error.
    if (ec == asio::error::eof || s->destroyed) co_return std::nullopt;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    auto error = std::make_exception_ptr(boost::system::system_error(ec));
    s->input.close(error);
    std::rethrow_exception(error);
  }
  co_return rt::Bytes(s->readBuffer.begin(), s->readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<void> SocketChannel::writeLoop(std::shared_ptr<State> s) {
  while (!s->queue.empty() && !s->destroyed) {
    rt::Bytes bytes = std::move(s->queue.front());
    s->queue.pop_front();
    auto [ec, n] =
        co_await asio::async_write(s->socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (s->queuedBytes >= bytes.size()) s->queuedBytes -= bytes.size();
    if (ec) {
      // The link is broken: nothing queued can reach the peer any more.
      s->drop();
      break;
    }
  }
  s->writing = false;
  s->drained.notifyAll();
}

asio::awaitable<void> SocketChannel::waitDrained(std::shared_ptr<State> s) {
  while (s->writing) co_await s->drained.wait();
}

asio::awaitable<void> SocketChannel::closeOn(std::shared_ptr<State> s) {
  if (s->closed) co_return;
  s->closed = true;
  if (s->writing) {
    try {
      co_await rt::withTimeout(waitDrained(s), kFlushLimit);
    } catch (...) {
      // A flush that fails or stalls does not keep the socket alive.
    }
  }
  s->destroy();
}

SocketChannel::SocketChannel(Socket socket, std::optional<PeerCredentials> peer)
    : _s(std::make_shared<State>(std::move(socket), peer)) {
  // Read in the consumer's own run, when it asks: a line reaches the
  // consumer in the loop step that read it. The reader holds the state
  // weakly, since the state holds the stream.
  std::weak_ptr<State> weak = _s;
  _s->input = rt::ByteStream::pulledThrough([weak] { return readChunk(weak); });
}

SocketChannel::~SocketChannel() { _s->destroy(true); }

rt::ByteStream SocketChannel::input() {
  // Nothing is taken from the socket before someone asks for a chunk: a
  // link that is only told no and closed costs no reading and no buffer.
  return _s->input;
}

std::optional<PeerCredentials> SocketChannel::peer() const { return _s->peer; }

bool SocketChannel::isClosed() const noexcept { return _s->closed; }

void SocketChannel::write(rt::Bytes bytes) {
  if (_s->closed || bytes.empty()) return;
  _s->queuedBytes += bytes.size();
  if (_s->queuedBytes > kMaxQueuedBytes) {
    _s->destroy();
    return;
  }
  if (!_s->writing && _s->queue.empty()) {
    // Nothing ahead of it: what the socket takes now leaves at once, without
    // a writer started for it; the rest is queued as usual.
    boost::system::error_code ec;
    if (!_s->socket.non_blocking()) _s->socket.non_blocking(true, ec);
    std::size_t sent = 0;
    if (!ec) sent = _s->socket.write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      // The link is broken: nothing can reach the peer any more.
      _s->queuedBytes -= bytes.size();
      return;
    }
    _s->queuedBytes -= sent;
    if (sent == bytes.size()) return;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
  }
  _s->queue.push_back(std::move(bytes));
  if (!_s->writing) {
    _s->writing = true;
    rt::spawn(_s->socket.get_executor(), writeLoop(_s));
  }
}

boost::asio::awaitable<void> SocketChannel::close() { return closeOn(_s); }

}  // namespace qb::helper
