/*
 * Serves CONNECT requests on a loopback port and joins each accepted client to a WebSocket lane
 * from the dialer. A socket passes from _acceptLoop through _serve to _serveClient, which reads
 * and judges the request head, and then to _open, which starts the dial. Dial and client meet in a
 * LaneSlot that settles once, with a lane or an error; until a Pipe takes the slot, a SlotGuard
 * answers for it. The client may get its 200 before the lane exists, so the pipe waits on the slot
 * again. Members are shared between coroutines without locks, so the executor must not run its
 * handlers concurrently.
 */
#include "helper/cdn/cdn_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "helper/cdn/connect_head.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::helper {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The answers are views of string literals, so a coroutine can hold one across a suspension
// without owning a copy.
constexpr std::string_view kAnswer200 = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kAnswer405 = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
constexpr std::string_view kAnswer407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"lane\"\r\nContent-Length: "
    "0\r\n\r\n";
constexpr std::string_view kAnswer503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kAnswer502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
// One read of the client: larger reads, fewer wake-ups per byte.
constexpr std::size_t kReadSize = 262144;

// 16 secure random bytes as 32 lower-case hexadecimal characters.
std::string secret() {
  std::uint8_t raw[16];
  secureRandom().fill(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : raw) {
    // High half first: 0xA7 gives index 10, then 7, which is "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The error_code overload keeps this from throwing. Closing also aborts reads and writes pending
// on the socket, and that is how other coroutines blocked on it are woken.
void destroy(tcp::socket& s) noexcept {
  boost::system::error_code ignored;
  s.close(ignored);
}

// Writes the answer, flushes it and closes the connection.
asio::awaitable<void> answerAndClose(std::shared_ptr<tcp::socket> conn, std::string_view answer) {
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(answer.data(), answer.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  // Shutting down the sending side marks the end of the answer after the bytes already queued.
  // After a failed write there is nothing to finish, so the socket is just closed.
  if (!ec) conn->shutdown(tcp::socket::shutdown_send, ignored);
  destroy(*conn);
}

// The failure a lane slot settles with when nobody wants the lane any more.
class Stopped : public LaneError {
 public:
  Stopped() : LaneError("WSS CDN: stopped") {}
};

using LaneSlot = rt::Completer<std::shared_ptr<WsLane>>;

// Tests the slot again after each wake-up, so whoever settles a slot must also call notifyAll on
// its notifier, or the waiter sleeps on. Both parameters are taken by value so that the coroutine
// frame keeps them alive.
asio::awaitable<void> untilSettled(LaneSlot slot, std::shared_ptr<rt::Notifier> changed) {
  while (!slot.isCompleted()) co_await changed->wait();
}

// A slot no pipe will take: an open one settles with Stopped, so that its
// lane is closed when it arrives; a lane already in it is closed now.
class SlotGuard {
 public:
  SlotGuard(asio::any_io_executor ex, LaneSlot slot, std::shared_ptr<rt::Notifier> changed)
      : _ex(std::move(ex)), _slot(std::move(slot)), _changed(std::move(changed)) {}
  ~SlotGuard() {
    if (_handedOver) return;
    try {
      // A true result means this call settled the slot, so the dial still runs and will close its
      // own lane on arrival. Otherwise the slot already holds a lane or an error.
      if (_slot.fail(std::make_exception_ptr(Stopped()))) {
        _changed->notifyAll();
        return;
      }
      // A destructor cannot await, so the close runs in a coroutine of its own with its own copy
      // of the slot; the guard is gone by then.
      rt::spawn(_ex, [slot = _slot]() -> asio::awaitable<void> {
        std::shared_ptr<WsLane> lane;
        try {
          lane = co_await slot.wait();
        } catch (...) {
          co_return;  // a failed dial: no lane
        }
        co_await lane->close();
      });
    } catch (...) {
    }
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  void handOver() noexcept { _handedOver = true; }

 private:
  asio::any_io_executor _ex;
  LaneSlot _slot;
  std::shared_ptr<rt::Notifier> _changed;
  bool _handedOver = false;
};

// A dial that settled within the wait: false when it failed, and the
// client has had its answer (or, on a fault of ours, was dropped).
asio::awaitable<bool> settledLane(LaneSlot slot, std::shared_ptr<tcp::socket> conn, Log log) {
  // co_await is not allowed inside a catch handler, so the exception is carried out of it before
  // the answer is written.
  std::exception_ptr failure;
  try {
    co_await slot.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // The lane itself is not returned: it stays in the slot, where the pipe picks it up with a
  // second wait.
  if (!failure) co_return true;
  try {
    std::rethrow_exception(failure);
  } catch (const LaneError& e) {
    log.info(e.message());
  } catch (const std::exception& e) {
    log.info(std::string("WSS CDN bridge: ") + e.what());
    destroy(*conn);
    co_return false;
  }
  co_await answerAndClose(conn, kAnswer502);
  co_return false;
}

}  // namespace

// One answered CONNECT: the client connection and the lane to come.
class CdnBridge::Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(std::shared_ptr<tcp::socket> conn, LaneSlot slot, std::function<void()> onFinish, Log log)
      : _conn(std::move(conn)),
        _slot(std::move(slot)),
        _onFinish(std::move(onFinish)),
        _log(std::move(log)) {}

  // Runs the two directions as separate coroutines, each holding the pipe alive, and returns once
  // _finish has completed _done. The upward direction starts at once, even when the lane is still
  // being dialled.
  asio::awaitable<void> run(rt::Bytes rest) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    rt::spawn(ex, [self]() -> asio::awaitable<void> {
      std::shared_ptr<WsLane> lane;
      try {
        lane = co_await self->_slot.wait();
      } catch (...) {
      }
      if (lane)
        co_await self->_attach(lane);
      else
        self->_finish("the lane did not open");
    });
    rt::spawn(ex, [self, rest = std::move(rest)]() mutable -> asio::awaitable<void> {
      co_await self->_up(std::move(rest));
    });
    co_await _done.wait();
  }

  // Safe to call on a pipe that has already ended: _finish then does nothing and _done is already
  // complete.
  asio::awaitable<void> close() {
    auto self = shared_from_this();
    _finish("bridge stopped (local)");
    co_await _done.wait();
  }

  // The node's bytes taken from the lane and not yet written to the client.
  std::size_t held() const noexcept {
    // The subtraction needs dataBytes() to be a running total, as _delivered is. With 200 bytes
    // unparsed, 5000 data bytes and 4096 delivered, 1104 are held. Before _attach sets the lane
    // the answer is 0.
    return _lane ? _lane->unparsed() + _lane->dataBytes() - _delivered : 0;
  }

 private:
  asio::awaitable<void> _up(rt::Bytes rest) {
    bool failed = false;
    try {
      // Bytes that arrived behind the request head go first, before any new read, or the client's
      // stream would reach the node out of order.
      if (!rest.empty()) {
        auto lane = co_await _slot.wait();
        if (!_finished) co_await lane->write(rest);
      }
      std::vector<std::uint8_t> buf(kReadSize);
      while (!_finished) {
        // The read comes before the wait for the lane, so without leftover bytes a client that
        // leaves during the dial is noticed at once. At most one buffer of data waits for a slow
        // lane, since the next read needs this write done.
        auto [ec, n] =
            co_await _conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The end of the client's stream ends the whole pipe, not just this direction.
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
        auto lane = co_await _slot.wait();
        // The pipe may have finished while this coroutine was suspended, so the flag is read again
        // before the lane is used.
        if (_finished) break;
        co_await lane->write(std::span<const std::uint8_t>(buf.data(), n));
      }
    } catch (...) {
      // Also reached when the dial failed, because waiting on a failed slot throws.
      failed = true;
    }
    _finish(failed ? "client side ended (local)" : "client closed the connection (local)");
  }

  // Node to client. Each chunk is written before the next is taken, so a
  // slow client stops the lane's reads (the lane holds only a few chunks).
  asio::awaitable<void> _attach(std::shared_ptr<WsLane> lane) {
    auto ex = co_await asio::this_coro::executor;
    // The lane was already in the slot when the pipe finished. _finish saw no _lane then, so the
    // close has to happen here.
    if (_finished) {
      co_await lane->close();
      co_return;
    }
    // From here on _finish closes the lane.
    _lane = lane;
    auto data = lane->data();
    while (!_finished) {
      std::optional<rt::Bytes> chunk;
      try {
        chunk = co_await data.next();
      } catch (...) {
        chunk.reset();  // the lane's error; its reason tells why it ended
      }
      if (!chunk || _finished) break;
      auto [ec, n] =
          co_await asio::async_write(*_conn, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        _finish("client socket error");
        co_return;
      }
      // Added only after the full write, so a chunk still being sent counts as held.
      _delivered += n;
    }
    _finish(lane->reason().value_or("node side ended"));
  }

  // The single way to end a pipe. Both directions and close() may call it; the first call wins and
  // its reason is the one logged.
  void _finish(const std::string& reason) {
    if (_finished) return;
    _finished = true;
    // Fails a slot that is still open, so a lane that arrives later is closed by the dial
    // coroutine instead of waiting for a pipe that has ended.
    if (_onFinish) _onFinish();
    if (_lane) _log.info("WSS CDN lane closed: " + reason);
    if (_lane) {
      _lane->data().cancel();
      auto lane = _lane;
      // This is a plain function and cannot await, so the close is spawned; the lambda owns the
      // lane and does not need the pipe.
      rt::spawn(_conn->get_executor(), [lane]() -> asio::awaitable<void> { co_await lane->close(); });
    }
    // Aborts whatever read or write the two directions have pending, which lets their coroutines
    // run out.
    destroy(*_conn);
    _done.complete();
  }

  std::shared_ptr<tcp::socket> _conn;
  LaneSlot _slot;
  std::function<void()> _onFinish;
  Log _log;
  // Null until _attach takes the lane, which may be well after the 200.
  std::shared_ptr<WsLane> _lane;
  std::size_t _delivered = 0;
  bool _finished = false;
  rt::Completer<void> _done;
};

// The methods call shared_from_this(), which throws on an object no shared_ptr owns, so a bridge
// has to be made here.
std::shared_ptr<CdnBridge> CdnBridge::create(asio::any_io_executor ex, std::shared_ptr<CdnDialer> dialer,
                                             Log log, RouteSink onRoute) {
  return std::make_shared<CdnBridge>(Private{}, std::move(ex), std::move(dialer), std::move(log),
                                     std::move(onRoute));
}

// _expectedAuth is computed from _user and _password, so those two must stay declared before it in
// the class: members are initialised in declaration order.
CdnBridge::CdnBridge(Private, asio::any_io_executor ex, std::shared_ptr<CdnDialer> dialer, Log log,
                     RouteSink onRoute)
    : _ex(std::move(ex)),
      _dialer(std::move(dialer)),
      _logSink(std::move(log)),
      _onRoute(std::move(onRoute)),
      _user(secret()),
      _password(secret()),
      _expectedAuth(basicProxyAuth(_user, _password)) {}

asio::awaitable<void> CdnBridge::start() {
  tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  _server.emplace(_ex);
  _server->open(local.protocol());
  _server->bind(local);
  _server->listen();
  // Binding to port 0 lets the system choose, so the real port is known only after bind; port()
  // returns 0 until then.
  _port = _server->local_endpoint().port();
  auto self = shared_from_this();
  rt::spawn(_ex, [self]() -> asio::awaitable<void> { co_await self->_acceptLoop(); });
  co_return;
}

asio::awaitable<void> CdnBridge::_acceptLoop() {
  auto self = shared_from_this();
  while (!_stopped && _server) {
    auto [ec, socket] = co_await _server->async_accept(asio::as_tuple(asio::use_awaitable));
    // Tested before the error, because stop() closes the acceptor and the aborted accept is then
    // expected and not logged. stop() has also reset _server, so it must not be touched first.
    if (_stopped) {
      destroy(socket);
      break;
    }
    if (ec) {
      _log("WSS CDN bridge: " + ec.message());
      // The acceptor itself is closed or cancelled, so trying again would not help.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: give the system a moment.
      co_await rt::sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    _serve(std::move(socket));
  }
}

void CdnBridge::_serve(Socket socket) {
  // A client counts from here until its pipe ends. With 16 present, the next one is closed without
  // an answer.
  if (_stopped || _clients.size() >= kMaxClients) {
    destroy(socket);
    return;
  }
  auto conn = std::make_shared<Socket>(std::move(socket));
  _clients.insert(conn);
  boost::system::error_code ignored;
  conn->set_option(tcp::no_delay(true), ignored);
  auto self = shared_from_this();
  // The last stop for any exception of a client's coroutine: it is logged unless the bridge is
  // stopping, and the socket is closed. The erase runs on success too and frees the place; after
  // stop() has emptied the set it changes nothing.
  asio::co_spawn(_ex, _serveClient(conn), [self, conn](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        if (!self->_stopped) self->_log("WSS CDN bridge: " + rt::errorText(ex));
      } catch (...) {
      }
      destroy(*conn);
    }
    self->_clients.erase(conn);
  });
}

asio::awaitable<void> CdnBridge::_serveClient(std::shared_ptr<Socket> conn) {
  auto self = shared_from_this();
  // One deadline covers the whole head, not each read: if the first piece takes 4 s, the rest has
  // 6 s. A client that trickles bytes cannot extend it.
  const auto deadline = rt::LoopClock::now() + kHeadTimeout;
  rt::Bytes collected;
  std::vector<std::uint8_t> buf(4096);
  ConnectHeadResult head;
  while (true) {
    const auto left = deadline - rt::LoopClock::now();
    if (left <= rt::LoopClock::duration::zero()) {
      destroy(*conn);
      co_return;
    }
    // The end of the client's stream is a result here, not an error.
    auto got = co_await rt::withTimeout(
        conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), left);
    auto [ec, n] = got;
    if (ec == asio::error::eof) {
      destroy(*conn);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    collected.insert(collected.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // The head may be split over several reads, so all bytes so far are parsed again each time.
    head = readConnectHead(collected, _expectedAuth);
    if (head.verdict == ConnectHeadVerdict::needMore) continue;
    break;
  }
  switch (head.verdict) {
    case ConnectHeadVerdict::tooLong:
      destroy(*conn);
      co_return;
    case ConnectHeadVerdict::notConnect:
      co_await answerAndClose(conn, kAnswer405);
      co_return;
    case ConnectHeadVerdict::unauthorized:
      _log("WSS CDN bridge: refused a request without the credentials");
      co_await answerAndClose(conn, kAnswer407);
      co_return;
    default:
      break;
  }
  // Nothing suspends between this test and the increment below, so two clients cannot both take
  // the last place. Clients whose lane is still being dialled count too.
  if (_lanes >= kMaxLanes) {
    _log("WSS CDN bridge: too many lanes (" + std::to_string(_lanes) + "), refusing");
    co_await answerAndClose(conn, kAnswer503);
    co_return;
  }
  _log("WSS CDN bridge: " + head.firstLine);
  // With 150 bytes collected and restAt at 120, the last 30 belong to the tunnel and are passed
  // on.
  rt::Bytes rest(collected.begin() + static_cast<std::ptrdiff_t>(head.restAt), collected.end());
  ++_lanes;
  // Holds the error so that the lane count goes down on both paths before it is thrown on.
  std::exception_ptr failure;
  try {
    co_await _open(conn, std::move(rest));
  } catch (...) {
    failure = std::current_exception();
  }
  --_lanes;
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CdnBridge::_open(std::shared_ptr<Socket> conn, rt::Bytes rest) {
  auto self = shared_from_this();
  LaneSlot slot;
  auto changed = std::make_shared<rt::Notifier>();
  // The dial runs in its own coroutine because it may outlast the wait below and even this method;
  // it shares the slot and notifier by copy.
  rt::spawn(_ex, [self, slot, changed]() mutable -> asio::awaitable<void> {
    std::shared_ptr<WsLane> lane;
    try {
      lane = co_await self->_dialer->open();
    } catch (const LaneError& e) {
      self->_lastError = e;
      slot.fail(std::current_exception());
    } catch (...) {
      slot.fail(std::current_exception());
    }
    if (lane) {
      // The lane is used only if somebody still wants it; otherwise it is closed here, as no one
      // else knows of it. The route sink hears only of lanes that are used.
      if (!self->_stopped && !slot.isCompleted()) {
        if (self->_onRoute) self->_onRoute(lane->target());
        slot.complete(lane);
      } else {
        slot.fail(std::make_exception_ptr(Stopped()));
        co_await lane->close();
      }
    }
    changed->notifyAll();
  });

  // Every way out before the pipe takes the slot (the bridge stopped, the
  // dial failed, the client left before the 200 was written) gives it up.
  SlotGuard guard(_ex, slot, changed);
  // The result is ignored, since the slot itself tells what happened. The lambda captures nothing:
  // its arguments are copied into the coroutine frame.
  co_await rt::tryWithTimeout(
      [](LaneSlot s, std::shared_ptr<rt::Notifier> c) -> asio::awaitable<bool> {
        co_await untilSettled(s, c);
        co_return true;
      }(slot, changed),
      kLaneWait);
  if (_stopped) {
    destroy(*conn);
    co_return;
  }
  if (slot.isCompleted()) {
    // Only a failure within the wait can be answered with 502. Once the 200 is out, a failed dial
    // shows to the client as a closed connection.
    if (!co_await settledLane(slot, conn, _logSink)) co_return;
  } else {
    _log("WSS CDN bridge: no lane after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kLaneWait).count()) +
         " ms; answering 200, the client waits for the race");
  }
  // Throws when the client has gone; the guard then gives up the slot.
  co_await asio::async_write(*conn, asio::buffer(kAnswer200.data(), kAnswer200.size()), asio::use_awaitable);
  auto pipe = std::make_shared<Pipe>(
      conn, slot,
      [slot, changed]() mutable {
        if (slot.fail(std::make_exception_ptr(Stopped()))) changed->notifyAll();
      },
      _logSink);
  // Only now does the pipe answer for the slot. An exception before this line still leaves the
  // guard in charge.
  guard.handOver();
  _pipes.insert(pipe);
  std::exception_ptr failure;
  try {
    co_await pipe->run(std::move(rest));
  } catch (...) {
    failure = std::current_exception();
  }
  _pipes.erase(pipe);
  if (failure) std::rethrow_exception(failure);
}

std::size_t CdnBridge::held() const noexcept {
  std::size_t sum = 0;
  for (const auto& p : _pipes) sum += p->held();
  return sum;
}

// Sets the flag first, so that every coroutine woken by the closed sockets sees it and leaves.
asio::awaitable<void> CdnBridge::stop() {
  auto self = shared_from_this();
  _stopped = true;
  if (_server) {
    boost::system::error_code ignored;
    _server->close(ignored);
    _server.reset();
  }
  for (auto& c : _clients) destroy(*c);
  _clients.clear();
  // A copy, because close() suspends and the finishing _open calls erase their pipes from the set
  // meanwhile, which would break the iteration.
  auto pipes = _pipes;
  for (auto& p : pipes) co_await p->close();
  _pipes.clear();
}

}  // namespace qb::helper
