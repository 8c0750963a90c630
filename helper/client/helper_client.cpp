/*
 * Talks to the helper over its Unix socket: requests go out with an id and wait for the answer,
 * and status events are kept and broadcast. The socket's owner and serving process are checked
 * before any request is sent; then readLoop matches answers to the `pending` entries by id.
 * Coroutines hold the shared State, not the client object, so they may outlast it. failLink is the
 * one place a link ends: it records the error, fails the waiting calls and starts closing the
 * channel.
 */
#include "helper/client/helper_client.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <map>

#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"
#include "helper/client/peer_credentials.hpp"
#include "helper/client/socket_channel.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a call whose request could not be written waits for the link's
// own failure to be recorded, so that it reports the cause.
constexpr auto kWriteFailureGrace = 50ms;

IpcError connectionClosed() { return IpcError("closed", "connection closed"); }

asio::awaitable<void> closeChannel(std::shared_ptr<IpcChannel> channel) {
  try {
    co_await channel->close();
  } catch (...) {
    // The link is over either way.
  }
}

// Opens and checks the socket; with a limit, an attempt still open when it
// passes fails with IpcTimeoutError. The limit closes the socket from a timer
// rather than racing the connect with `||`, which would hold a failed connect
// back until the limit.
asio::awaitable<std::shared_ptr<IpcChannel>> openChannel(std::string socketPath, uid_t expectedHelperUid,
                                                         std::optional<rt::LoopClock::duration> limit) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which can still run after this coroutine has left.
  auto socket = std::make_shared<SocketChannel::Socket>(ex);
  auto timedOut = std::make_shared<bool>(false);
  std::optional<rt::Timer> timer;
  if (limit) {
    timer.emplace(ex, *limit);
    timer->async_wait([socket, timedOut](const boost::system::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  auto [ec] = co_await socket->async_connect(asio::local::stream_protocol::endpoint(socketPath),
                                             asio::as_tuple(asio::use_awaitable));
  if (timer) timer->cancel();
  // Tested before `ec`, because the timer's close also fails the connect, with an error that would
  // hide the cause. It also catches a limit that passed just as the connect succeeded, when the
  // socket is already closed.
  if (*timedOut) throw IpcTimeoutError("connecting to " + socketPath + " timed out");
  if (ec) throw boost::system::system_error(ec);

  // Checked after the connect so that a missing or refused socket reports
  // the socket's own error; nothing has been sent yet.
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0)
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      "stat " + socketPath);
  const std::string expected = std::to_string(expectedHelperUid);
  if (st.st_uid != expectedHelperUid)
    throw UntrustedHelperError("helper socket " + socketPath + " is owned by uid " +
                               std::to_string(st.st_uid) + ", not by uid " + expected);
  // The stat above describes the path, while these credentials belong to the process that serves
  // this connection, so both have to match.
  auto peer = readPeerCredentials(socket->native_handle());
  if (!peer) throw UntrustedHelperError("helper socket " + socketPath + ": the serving process is unknown");
  if (peer->uid != expectedHelperUid)
    throw UntrustedHelperError("helper socket " + socketPath + " is served by uid " +
                               std::to_string(peer->uid) + ", not by uid " + expected);
  co_return std::make_shared<SocketChannel>(std::move(*socket), peer);
}

}  // namespace

asio::awaitable<std::shared_ptr<IpcChannel>> connectIpc(std::optional<std::string> path,
                                                        uid_t expectedHelperUid) {
  // No limit applies here, unlike in connect, which passes kConnectLimit.
  return openChannel(path.value_or(std::string(kDefaultHelperSocketPath)), expectedHelperUid, std::nullopt);
}

struct HelperClient::State {
  State(asio::any_io_executor e, std::shared_ptr<IpcChannel> c) : ex(e), channel(std::move(c)), status(e) {}

  asio::any_io_executor ex;
  std::shared_ptr<IpcChannel> channel;
  // Calls awaiting an answer, by id. An entry goes when the answer arrives, the limit passes, the
  // write fails, the caller gives up or the link ends.
  std::map<std::int64_t, rt::Completer<boost::json::value>> pending;
  // Starts at 1 because onLine takes an error with id 0 as one for the whole link.
  std::int64_t nextId = 1;
  rt::Broadcast<VpnStatus> status;
  std::optional<VpnStatus> lastStatus;
  bool ended = false;
  std::optional<IpcError> error;
  rt::Completer<void> done;
  // Set by failLink, so it has a value once the link has ended; closeOn relies on that.
  std::optional<rt::SharedTask<void>> closing;

  IpcError endError() const { return error.value_or(connectionClosed()); }
};

asio::awaitable<std::shared_ptr<HelperClient>> HelperClient::connect(std::optional<std::string> socketPath,
                                                                     uid_t expectedHelperUid) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = co_await openChannel(socketPath.value_or(std::string(kDefaultHelperSocketPath)),
                                      expectedHelperUid, kConnectLimit);
  co_return over(ex, std::move(channel));
}

std::shared_ptr<HelperClient> HelperClient::over(asio::any_io_executor ex,
                                                 std::shared_ptr<IpcChannel> channel) {
  auto s = std::make_shared<State>(ex, std::move(channel));
  rt::spawn(ex, readLoop(s));
  return std::shared_ptr<HelperClient>(new HelperClient(s));
}

// Fails the calls still waiting and starts the close without waiting for it; the closing task
// holds the channel itself.
HelperClient::~HelperClient() { failLink(_s, IpcError("closed", "closed by client")); }

rt::Broadcast<VpnStatus>& HelperClient::status() { return _s->status; }

const std::optional<VpnStatus>& HelperClient::lastStatus() const noexcept { return _s->lastStatus; }

bool HelperClient::isClosed() const noexcept { return _s->ended; }

asio::awaitable<void> HelperClient::done() const { return _s->done.wait(); }

std::optional<IpcError> HelperClient::error() const { return _s->error; }

asio::any_io_executor HelperClient::executor() const { return _s->ex; }

asio::awaitable<void> HelperClient::close() { return closeOn(_s); }

// On a link that has already ended failLink changes nothing, and this waits for the close begun
// then. State comes by value, so it lasts through the wait even if the client is destroyed.
asio::awaitable<void> HelperClient::closeOn(std::shared_ptr<State> s) {
  failLink(s, IpcError("closed", "closed by client"));
  co_await s->closing->wait();
}

asio::awaitable<boost::json::value> HelperClient::call(std::string method, boost::json::object params,
                                                       rt::LoopClock::duration limit) {
  return callOn(_s, std::move(method), std::move(params), limit);
}

// The call waits on one completer that three places can settle: onLine with the answer, the timer
// with a timeout, failLink with the link's error.
asio::awaitable<boost::json::value> HelperClient::callOn(std::shared_ptr<State> s, std::string method,
                                                         boost::json::object params,
                                                         rt::LoopClock::duration limit) {
  if (s->ended) throw s->endError();
  const std::int64_t id = s->nextId++;
  rt::Completer<boost::json::value> answer;
  // Entered before the write, so that an answer finds its entry however soon it comes.
  s->pending.emplace(id, answer);

  bool written = true;
  try {
    IpcFrame request = IpcRequest{id, method, std::move(params)};
    s->channel->write(frameBytes(request));
  } catch (...) {
    // Only noted here, since co_await is not allowed inside a catch block and the grace wait needs
    // it.
    written = false;
  }
  if (!written) {
    s->pending.erase(id);
    co_await rt::sleepFor(kWriteFailureGrace);
    // If no cause was recorded during the wait, endError falls back to "connection closed".
    throw s->endError();
  }

  // The limit fails the call from a timer; racing the wait with `||` would
  // hold a refused call back until the limit.
  rt::Timer timer(s->ex, limit);
  // Weak, so that a handler still queued does not keep State alive.
  std::weak_ptr<State> weak = s;
  timer.async_wait([weak, id, answer, method](const boost::system::error_code& ec) mutable {
    if (ec) return;
    // A late answer then finds no entry and is dropped.
    if (auto s = weak.lock()) s->pending.erase(id);
    answer.fail(std::make_exception_ptr(IpcTimeoutError(method + " timed out")));
  });
  std::exception_ptr failure;
  try {
    auto result = co_await answer.wait();
    timer.cancel();
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  // Also when this caller gave up waiting: nobody takes the answer any more.
  timer.cancel();
  s->pending.erase(id);
  std::rethrow_exception(failure);
}

asio::awaitable<void> HelperClient::readLoop(std::shared_ptr<State> s) {
  LineStream lines = LineFramer().bind(s->channel->input());
  // Stays empty when the stream simply ends; the link then fails with "connection closed".
  std::optional<IpcError> failure;
  try {
    while (auto line = co_await lines.next()) {
      if (s->ended) break;
      onLine(s, *line);
    }
  } catch (const FrameFormatError& e) {
    // An error in the framing ends the link, whereas a whole line that does not decode is only
    // dropped in onLine.
    failure = IpcError("closed", e.message());
  } catch (const std::exception& e) {
    failure = IpcError("closed", e.what());
  }
  lines.cancel();
  // Has no effect when the client closed first, so "closed by client" remains the recorded error.
  failLink(s, failure.value_or(connectionClosed()));
}

void HelperClient::onLine(const std::shared_ptr<State>& s, const std::string& line) {
  IpcFrame frame;
  try {
    frame = decodeFrame(line);
  } catch (const FrameFormatError&) {
    return;  // a line that does not decode is dropped; the link stays
  }
  if (auto* event = std::get_if<IpcEvent>(&frame)) {
    if (event->event != "status") return;
    try {
      auto status = VpnStatus::fromMap(event->data);
      if (s->ended) return;
      // Stored before the emit, so that a listener asking for lastStatus sees the new value.
      s->lastStatus = status;
      s->status.emit(std::move(status));
    } catch (...) {
      // That one event is lost; the link stays.
      rt::reportUnhandled(std::current_exception());
    }
    return;
  }
  auto* response = std::get_if<IpcResponse>(&frame);
  if (!response) return;
  if (response->id == 0 && response->error) {
    // The helper refuses this client or could not read a frame from it.
    failLink(s, *response->error);
    return;
  }
  auto it = s->pending.find(response->id);
  // The call has timed out or been given up; its late answer is dropped.
  if (it == s->pending.end()) return;
  // The completer is copied out and its entry erased first, so the map no longer holds the call
  // when its waiter resumes.
  auto answer = it->second;
  s->pending.erase(it);
  if (response->error)
    answer.fail(std::make_exception_ptr(*response->error));
  else
    answer.complete(std::move(response->result));
}

void HelperClient::failLink(const std::shared_ptr<State>& s, const IpcError& error) {
  if (s->ended) return;
  // Set together with the error before any completer is failed: a woken caller then sees the link
  // as ended, and a new call is refused with the same error.
  s->ended = true;
  s->error = error;
  // Moved out first, because callOn erases from `pending` as its waiters wake and must not change
  // the map this loop walks. The clear is needed since a moved-from map is not guaranteed to be
  // empty.
  auto pending = std::move(s->pending);
  s->pending.clear();
  for (auto& [id, answer] : pending) answer.fail(std::make_exception_ptr(error));
  s->done.complete();
  // Runs as its own task because this function cannot wait; close calls share the one task.
  s->closing = rt::SharedTask<void>::start(s->ex, closeChannel(s->channel));
}

}  // namespace qb::helper
