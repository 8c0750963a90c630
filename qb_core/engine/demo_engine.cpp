/*
 * Plays a VPN session with timers alone: connect announces "connecting", a spawned coroutine turns
 * it into "connected" after a delay, and a second one then adds traffic until it is cancelled. The
 * coroutines work on a shared State instead of the engine, so they can outlast it. Each status
 * change goes through State::emit, which keeps the last status that the coroutines read back to
 * decide what to do next.
 */
#include "qb_core/engine/demo_engine.hpp"

#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/cancellable.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb {

namespace asio = boost::asio;

struct FakeVpnEngine::State {
  explicit State(asio::any_io_executor e) : ex(e), status(e) {}

  asio::any_io_executor ex;
  VpnStatus last = disconnectedStatus();
  rt::Broadcast<VpnStatus> status;
  rt::CancelToken life;    // cancelled when the engine goes
  rt::CancelToken ticker;  // the traffic counter of the present session

  // The copy in last is taken first, because the status is then moved into the broadcast.
  void emit(VpnStatus s) {
    last = s;
    status.emit(std::move(s));
  }
};

FakeVpnEngine::FakeVpnEngine(asio::any_io_executor ex) : _s(std::make_shared<State>(std::move(ex))) {}

FakeVpnEngine::~FakeVpnEngine() {
  _s->ticker.cancel();
  _s->life.cancel();
}

rt::Subscription FakeVpnEngine::status(VpnStatusListener listener) {
  return _s->status.listen(std::move(listener));
}

asio::awaitable<VpnStatus> FakeVpnEngine::currentStatus() { co_return _s->last; }

asio::awaitable<CapabilitySet> FakeVpnEngine::capabilities() {
  CapabilitySet caps;
  for (auto knob : kTuningKnobCapabilities) caps.insert(knob);
  co_return caps;
}

// Returns once "connecting" is out; the result comes only through the status. The engine must
// still exist when the awaitable starts to run, since _s is read then.
asio::awaitable<void> FakeVpnEngine::connect(ConnectRequest request) {
  auto s = _s;
  // A counter of an earlier session must not tick over the new one.
  s->ticker.cancel();
  VpnStatus connecting;
  connecting.state = VpnState::connecting;
  connecting.serverId = request.primary.id;
  s->emit(std::move(connecting));
  rt::spawn(s->ex, finishConnect(s, std::move(request)));
  co_return;
}

asio::awaitable<void> FakeVpnEngine::finishConnect(std::shared_ptr<State> s, ConnectRequest request) {
  try {
    // Only the end of the engine cuts this wait short. A disconnect lets it run out, which is why
    // the state is checked afterwards.
    co_await rt::cancellable(rt::sleepFor(kConnectDelay), s->life);
  } catch (const rt::OperationCancelled&) {
    co_return;
  }
  // A disconnect (or another connect that already finished) meanwhile wins.
  if (s->last.state != VpnState::connecting) co_return;
  VpnStatus connected;
  connected.state = VpnState::connected;
  connected.serverId = s->last.serverId;
  connected.connectedSince = std::chrono::floor<std::chrono::milliseconds>(rt::Clock::wallNow());
  if (request.tuning) {
    connected.connections = request.tuning->maxConnections;
    connected.udpActive = request.tuning->udpAcceleration && !request.proxy;
  }
  s->emit(std::move(connected));
  s->ticker.cancel();
  // The new counter needs a fresh token, since the old one is already cancelled and would end it
  // at once.
  s->ticker = rt::CancelToken();
  rt::spawn(s->ex, tick(s, s->ticker));
}

asio::awaitable<void> FakeVpnEngine::tick(std::shared_ptr<State> s, rt::CancelToken ticker) {
  for (;;) {
    try {
      co_await rt::cancellable(rt::sleepFor(kTick), ticker);
    } catch (const rt::OperationCancelled&) {
      co_return;
    }
    if (s->life.isCancelled()) co_return;
    // Each tick builds on the last status, so three ticks add 144000 bytes received and 27000
    // sent.
    VpnStatusChanges more{.bytesIn = s->last.bytesIn + kBytesInPerTick,
                          .bytesOut = s->last.bytesOut + kBytesOutPerTick};
    s->emit(s->last.copyWith(more));
  }
}

// Not a coroutine itself: the state is copied at the call, so the returned awaitable does not need
// the engine.
asio::awaitable<void> FakeVpnEngine::disconnect() { return disconnectOn(_s); }

asio::awaitable<void> FakeVpnEngine::disconnectOn(std::shared_ptr<State> s) {
  // The counter stops before the status changes, because a tick copies whatever status is last and
  // would send it again with more traffic.
  s->ticker.cancel();
  VpnStatus disconnecting;
  disconnecting.state = VpnState::disconnecting;
  disconnecting.serverId = s->last.serverId;
  s->emit(std::move(disconnecting));
  co_await rt::sleepFor(std::chrono::nanoseconds(0));
  s->emit(disconnectedStatus());
}

}  // namespace qb
