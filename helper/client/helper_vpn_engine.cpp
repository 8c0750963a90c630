/*
 * Turns each engine operation into a request over one helper link that is opened on demand. An
 * operation calls request, which gets the client from link; link joins or starts an open, and open
 * stores the client, forwards its statuses and spawns watch, which waits for the link to end. The
 * coroutines share one State by shared_ptr, so they can finish after the engine object is gone,
 * and its closed flag tells them so. Retries go on only while the status stream has a listener.
 */
#include "helper/client/helper_vpn_engine.hpp"

#include <boost/json/string.hpp>

#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/cancellable.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

// An answer as it is quoted in a failure: a text as itself, anything else as
// compact JSON.
std::string answerText(const boost::json::value& answer) {
  if (const auto* text = answer.if_string()) return std::string(*text);
  return json::write(answer);
}

// Two unrelated types stand for a time-out: the client's IpcTimeoutError and the runtime's own
// TimeoutError.
bool isTimeout(const std::exception& e) {
  return dynamic_cast<const IpcTimeoutError*>(&e) || dynamic_cast<const rt::TimeoutError*>(&e);
}

}  // namespace

struct HelperVpnEngine::State {
  State(asio::any_io_executor e, Connector c, Links l)
      : ex(e), connector(std::move(c)), status(e), borrowed(l == Links::borrowed) {}

  asio::any_io_executor ex;
  Connector connector;
  rt::Broadcast<VpnStatus> status;
  bool closed = false;  // disposed: the stream delivers nothing more
  std::shared_ptr<HelperClient> client;
  // One opening for all callers that need the link meanwhile. It stays set after it has ended,
  // until the next call of link clears it.
  std::optional<rt::SharedTask<std::shared_ptr<HelperClient>>> opening;
  std::optional<rt::CancelToken> retry;
  rt::Subscription forward;
  bool linked = false;    // a link was opened and its loss not yet reported
  bool borrowed = false;  // links are the caller's: never closed here

  // A retry that still sleeps ends without linking. One that is already linking runs on, but sees
  // its cancelled token afterwards and schedules no successor.
  void cancelRetry() {
    if (retry) retry->cancel();
    retry.reset();
  }
};

VpnStatus HelperVpnEngine::engineMissingStatus() {
  VpnStatus s;
  s.state = VpnState::error;
  s.errorCode = "engine_missing";
  s.errorMessage = "Lost the connection to the Quillbarrow helper";
  return s;
}

// An empty connector is replaced here, so open can call it without a check.
HelperVpnEngine::HelperVpnEngine(asio::any_io_executor ex, Connector connector, Links links)
    : _s(std::make_shared<State>(
          std::move(ex), connector ? std::move(connector) : Connector([] { return HelperClient::connect(); }),
          links)) {}

// A destructor cannot wait, so the close is spawned. Taking the client out of the state first
// means that nothing is left to close here after dispose, and that watch finds a different client
// and reports no loss.
HelperVpnEngine::~HelperVpnEngine() {
  _s->closed = true;
  _s->cancelRetry();
  _s->forward.cancel();
  if (auto client = std::exchange(_s->client, nullptr); client && !_s->borrowed) {
    rt::spawn(_s->ex, [client]() -> asio::awaitable<void> { co_await client->close(); });
  }
}

rt::Subscription HelperVpnEngine::status(VpnStatusListener listener) {
  // Must be read before listen, which adds a listener and would make this false every time.
  const bool first = !_s->status.hasListener();
  auto inner = std::make_shared<rt::Subscription>(_s->status.listen(std::move(listener)));
  if (first && !_s->closed) rt::spawn(_s->ex, linkForListener(_s));
  // The returned subscription may outlive the engine, so it holds the state weakly. Cancelling the
  // last listener also stops the pending retry.
  std::weak_ptr<State> weak = _s;
  return rt::Subscription([inner, weak] {
    inner->cancel();
    if (auto s = weak.lock(); s && !s->status.hasListener()) s->cancelRetry();
  });
}

// The listener is not told of a failed first link; the failure only starts the retries.
asio::awaitable<void> HelperVpnEngine::linkForListener(std::shared_ptr<State> s) {
  bool linked = true;
  try {
    co_await link(s);
  } catch (...) {
    linked = false;
  }
  if (!linked) scheduleRetry(s);
}

void HelperVpnEngine::scheduleRetry(const std::shared_ptr<State>& s) {
  // Ends the retry chain when nobody listens any more; the next first listener starts it again
  // through linkForListener.
  if (s->closed || !s->status.hasListener()) return;
  s->cancelRetry();
  s->retry = rt::CancelToken();
  rt::spawn(s->ex, retryAfterDelay(s, *s->retry));
}

asio::awaitable<void> HelperVpnEngine::retryAfterDelay(std::shared_ptr<State> s, rt::CancelToken token) {
  try {
    co_await rt::cancellable(rt::sleepFor(kRetryDelay), token);
  } catch (const rt::OperationCancelled&) {
    co_return;
  }
  bool linked = true;
  try {
    co_await link(s);
  } catch (...) {
    linked = false;  // a failed attempt is not reported; only a lost link is
  }
  // The token is checked again because it may have been cancelled while link was waiting. Without
  // this, an outdated attempt would cancel and replace a newer retry.
  if (!linked && !token.isCancelled()) scheduleRetry(s);
}

// Gives the open client, or waits for the opening in progress: if three requests arrive while
// there is no link, the first starts open and the other two wait for the same result or the same
// exception.
asio::awaitable<std::shared_ptr<HelperClient>> HelperVpnEngine::link(std::shared_ptr<State> s) {
  if (s->client && !s->client->isClosed()) co_return s->client;
  // An opening that has ended is forgotten, whether it succeeded or failed.
  if (s->opening && s->opening->isCompleted()) s->opening.reset();
  if (!s->opening) s->opening = rt::SharedTask<std::shared_ptr<HelperClient>>::start(s->ex, open(s));
  // A copy of its own, because another caller may reset the field once the task has ended and
  // before this one resumes.
  auto opening = *s->opening;
  co_return co_await opening.wait();
}

asio::awaitable<std::shared_ptr<HelperClient>> HelperVpnEngine::open(std::shared_ptr<State> s) {
  auto client = co_await s->connector();
  if (s->closed) {
    // Disposed while the socket was opening: nobody may use this link.
    if (!s->borrowed) co_await client->close();
    throw IpcError("closed", "connection closed");
  }
  s->client = client;
  s->linked = true;
  // The client's stream holds this listener and the state holds the client, so a strong pointer
  // here would make a cycle.
  std::weak_ptr<State> weak = s;
  s->forward = client->status().listen([weak](const VpnStatus& status) {
    if (auto s = weak.lock(); s && !s->closed) s->status.emit(status);
  });
  rt::spawn(s->ex, watch(s, client));
  co_return client;
}

asio::awaitable<void> HelperVpnEngine::watch(std::shared_ptr<State> s, std::shared_ptr<HelperClient> client) {
  co_await client->done();
  // Both dispose and the destructor empty the field before they close the link, so a deliberate
  // end stops here and is not reported as a loss.
  if (s->client != client) co_return;  // replaced or disposed meanwhile
  s->client.reset();
  if (s->linked && !s->closed) s->status.emit(engineMissingStatus());
  s->linked = false;
  if (s->status.hasListener()) scheduleRetry(s);
}

// The limit covers the call alone and not the opening of the link. With the default connector,
// setMtu may spend up to 3 s on connecting and then 10 s on the answer.
asio::awaitable<boost::json::value> HelperVpnEngine::request(std::shared_ptr<State> s, std::string method,
                                                             boost::json::object params,
                                                             rt::LoopClock::duration limit) {
  auto client = co_await link(s);
  co_return co_await client->call(std::move(method), std::move(params), limit);
}

asio::awaitable<void> HelperVpnEngine::connect(ConnectRequest connectRequest) {
  // The coroutine keeps the state alive from here on. The copy is made when the awaitable first
  // runs, so the engine must still exist at that moment.
  auto s = _s;
  co_await request(s, "connect", connectRequest.toMap(), HelperClient::kDefaultCallLimit);
}

asio::awaitable<void> HelperVpnEngine::disconnect() {
  auto s = _s;
  co_await request(s, "disconnect", {}, HelperClient::kDefaultCallLimit);
}

asio::awaitable<VpnStatus> HelperVpnEngine::currentStatus() {
  auto s = _s;
  try {
    auto answer = co_await request(s, "currentStatus", {}, HelperClient::kDefaultCallLimit);
    if (const auto* map = answer.if_object()) co_return VpnStatus::fromMap(*map);
  } catch (...) {
    // Any failure, the reading's own included, reads as disconnected.
  }
  co_return disconnectedStatus();
}

asio::awaitable<CapabilitySet> HelperVpnEngine::capabilities() {
  auto s = _s;
  try {
    auto answer = co_await request(s, "capabilities", {}, HelperClient::kDefaultCallLimit);
    co_return parseCapabilities(answer);
  } catch (...) {
  }
  co_return CapabilitySet{};
}

asio::awaitable<bool> HelperVpnEngine::isAvailable() {
  auto s = _s;
  try {
    auto answer = co_await request(s, "isAvailable", {}, HelperClient::kDefaultCallLimit);
    co_return json::isTrue(&answer);
  } catch (...) {
  }
  co_return false;
}

asio::awaitable<int> HelperVpnEngine::setMtu(int mtu) {
  auto s = _s;
  boost::json::object params;
  params["mtu"] = mtu;
  auto answer = co_await request(s, "setMtu", std::move(params), kSetMtuLimit);
  if (const auto* map = answer.if_object()) {
    // The range makes the cast below exact. The result is the helper's number, which need not
    // equal the argument; a text answer such as busy ends in "setMtu answered busy".
    if (auto applied = json::readInt(json::get(*map, "applied"), INT32_MIN, INT32_MAX))
      co_return static_cast<int>(*applied);
  }
  throw IpcError("internal", "setMtu answered " + answerText(answer));
}

asio::awaitable<MtuProbeOutcome> HelperVpnEngine::mtuProbe(int payloadBytes,
                                                           std::optional<std::string> host) {
  auto s = _s;
  boost::json::object params;
  // The size includes the probe's headers, while the payload is the bare count that the caller
  // gave.
  params["size"] = payloadBytes + kProbeHeaderBytes;
  params["payload"] = payloadBytes;
  params["host"] = host.value_or(std::string(kDefaultMtuProbeTarget));
  boost::json::value answer;
  std::optional<std::string> unsupported;
  try {
    answer = co_await request(s, "mtuProbe", std::move(params), kMtuProbeLimit);
  } catch (const IpcError& e) {
    // Whatever the helper refuses with, it did not probe: a refusal must not
    // read as "too big" and lower the MTU.
    unsupported = "helper mtuProbe: " + e.code();
  } catch (const std::exception& e) {
    if (isTimeout(e)) co_return MtuProbeOutcome::tooBigPath;
    unsupported = "helper mtuProbe: " + std::string(e.what());
  }
  if (unsupported) throw MtuProbeUnsupported(*unsupported);
  // An answer that cannot be read, or that says unsupported, becomes an exception too, so a caller
  // never gets unsupported as a returned outcome.
  auto outcome = parseMtuProbeOutcome(answer);
  if (!outcome || *outcome == MtuProbeOutcome::unsupported)
    throw MtuProbeUnsupported("helper mtuProbe answered " + answerText(answer));
  co_return *outcome;
}

// Uses the same helper method as mtuProbe, told apart by its mode parameter. Each failure is
// turned into the reason text of the returned answer.
asio::awaitable<qb::ProbeAnswer> HelperVpnEngine::renegotiateSizes() {
  auto s = _s;
  boost::json::object params;
  params["mode"] = "renegotiate";
  std::string reason;
  try {
    auto answer = co_await request(s, "mtuProbe", std::move(params), kRenegotiateLimit);
    if (auto parsed = qb::ProbeAnswer::parse(answer)) co_return *parsed;
    reason = "renegotiate answered " + answerText(answer);
  } catch (const IpcError& e) {
    // This handler has to stand before the one for std::exception, which would also catch an
    // IpcError and lose its separate code. Code "busy" with message "later" gives "renegotiate
    // busy: later".
    reason = "renegotiate " + e.code() + ": " + e.message();
  } catch (const std::exception& e) {
    reason = isTimeout(e) ? std::string("renegotiate: no answer") : "renegotiate: " + std::string(e.what());
  } catch (...) {
    reason = "renegotiate: unknown failure";
  }
  co_return qb::ProbeAnswer{MtuProbeOutcome::unsupported, std::nullopt, false, reason};
}

asio::awaitable<void> HelperVpnEngine::dispose() {
  auto s = _s;
  // Set before the wait below, so that an opening still in progress closes its owned link and
  // fails instead of storing a client.
  s->closed = true;
  s->cancelRetry();
  s->forward.cancel();
  if (auto client = std::exchange(s->client, nullptr); client && !s->borrowed) co_await client->close();
}

}  // namespace qb::helper
