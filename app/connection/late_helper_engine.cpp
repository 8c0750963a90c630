#include "app/connection/late_helper_engine.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qb_core/engine/unavailable_engine.hpp"
#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/or_cancel.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::app {

namespace asio = boost::asio;

struct LateHelperEngine::Late {
  Late(asio::any_io_executor executor, rt::LoopClock::duration limit)
      : ex(executor), askLimit(limit), own(executor), wait(executor) {}

  asio::any_io_executor ex;
  rt::LoopClock::duration askLimit;
  bool found = false;
  bool watching = false;
  bool ended = false;
  // What the unavailable engine says until the helper is found.
  rt::Broadcast<VpnStatus> own;
  VpnStatus last = disconnectedStatus();
  std::optional<rt::SharedTask<bool>> asking;
  rt::LoopClock::time_point askedAt{};  // when the last ask ended
  rt::Timer wait;
};

namespace {

constexpr std::chrono::seconds kAskStaysFresh{2};

asio::awaitable<bool> askOnce(std::shared_ptr<LateHelperEngine> engine) {
  co_return co_await engine->isAvailable();
}

// The answer within the limit; the call itself runs on to its own end.
asio::awaitable<bool> askBounded(std::shared_ptr<LateHelperEngine> engine, rt::LoopClock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  rt::CancelToken giveUp;
  rt::Timer timer(ex, limit);
  timer.async_wait([giveUp](const boost::system::error_code& ec) mutable {
    if (!ec) giveUp.cancel();
  });
  const rt::LateError ignoreLate = [](std::exception_ptr) {};
  std::optional<bool> available;
  try {
    available = co_await rt::orCancel(askOnce(engine), giveUp, ignoreLate);
  } catch (...) {
    available = false;
  }
  timer.cancel();
  co_return available.value_or(false);
}

}  // namespace

LateHelperEngine::LateHelperEngine(asio::any_io_executor ex, Connector connector,
                                   rt::LoopClock::duration askLimit)
    : HelperVpnEngine(ex, std::move(connector)), _late(std::make_shared<Late>(ex, askLimit)) {}

LateHelperEngine::~LateHelperEngine() {
  _late->ended = true;
  _late->wait.cancel();
}

bool LateHelperEngine::found() const noexcept { return _late->found; }

void LateHelperEngine::_emit(VpnStatus status) {
  _late->last = status;
  _late->own.emit(std::move(status));
}

rt::Subscription LateHelperEngine::status(VpnStatusListener listener) {
  auto late = _late;
  auto own = std::make_shared<rt::Subscription>(late->own.listen(listener));
  // The helper's statuses count only once it said it is there.
  auto helper =
      std::make_shared<rt::Subscription>(HelperVpnEngine::status([late, listener](const VpnStatus& s) {
        if (late->found) listener(s);
      }));
  if (!late->watching && !late->found) {
    late->watching = true;
    rt::spawn(late->ex, watch(weak_from_this(), late));
  }
  return rt::Subscription([own, helper] {
    own->cancel();
    helper->cancel();
  });
}

asio::awaitable<void> LateHelperEngine::watch(std::weak_ptr<LateHelperEngine> weak,
                                              std::shared_ptr<Late> late) {
  while (!late->ended && !late->found) {
    late->wait.expires_after(kRecheckEvery);
    boost::system::error_code ec;
    co_await late->wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (late->ended) break;
    auto self = weak.lock();
    if (!self) break;
    const bool found = co_await recheckOn(self);
    if (found) {
      // The helper's present state, for a session another client started.
      const VpnStatus now = co_await self->HelperVpnEngine::currentStatus();
      if (!late->ended) late->own.emit(now);
    }
  }
  late->watching = false;
}

// The operations run as free coroutines over a held engine: no member
// coroutine of this class (g++ 12 gives a member coroutine of a class with
// two bases a wrong `this`).
asio::awaitable<bool> LateHelperEngine::recheck() { return recheckOn(shared_from_this()); }

asio::awaitable<bool> LateHelperEngine::recheckOn(std::shared_ptr<LateHelperEngine> self) {
  auto late = self->_late;
  if (late->found) co_return true;
  // An ask that ended a moment ago counts (a connect asks for the
  // capabilities and then connects): a mute helper costs one limit, not two.
  const bool fresh =
      late->asking && late->asking->isCompleted() && rt::LoopClock::now() - late->askedAt < kAskStaysFresh;
  if (!late->asking || (late->asking->isCompleted() && !fresh))
    late->asking = rt::SharedTask<bool>::start(late->ex, askBounded(self, late->askLimit));
  const rt::SharedTask<bool> asking = *late->asking;
  const bool answered = co_await asking.wait();
  if (!fresh) late->askedAt = rt::LoopClock::now();
  if (answered) late->found = true;
  co_return late->found;
}

asio::awaitable<VpnStatus> LateHelperEngine::currentStatus() {
  if (_late->found) return HelperVpnEngine::currentStatus();
  return [](VpnStatus last) -> asio::awaitable<VpnStatus> { co_return last; }(_late->last);
}

asio::awaitable<CapabilitySet> LateHelperEngine::capabilities() {
  if (_late->found) return HelperVpnEngine::capabilities();
  return capabilitiesOn(shared_from_this());
}

// Asked before a connect builds its request: a helper that has come since
// gives its set, so that first connect is not made for an engine without
// any.
asio::awaitable<CapabilitySet> LateHelperEngine::capabilitiesOn(std::shared_ptr<LateHelperEngine> self) {
  const bool found = co_await recheckOn(self);
  if (!found) co_return CapabilitySet{};
  co_return co_await self->HelperVpnEngine::capabilities();
}

asio::awaitable<void> LateHelperEngine::connect(ConnectRequest request) {
  return connectOn(shared_from_this(), std::move(request));
}

asio::awaitable<void> LateHelperEngine::connectOn(std::shared_ptr<LateHelperEngine> self,
                                                  ConnectRequest request) {
  const bool found = co_await recheckOn(self);
  if (!found) {
    self->_emit(UnavailableVpnEngine::missingStatus());
    co_return;
  }
  co_await self->HelperVpnEngine::connect(std::move(request));
}

asio::awaitable<void> LateHelperEngine::disconnect() {
  if (_late->found) return HelperVpnEngine::disconnect();
  _emit(disconnectedStatus());
  return []() -> asio::awaitable<void> { co_return; }();
}

helper::HelperVpnEngine* helperEngineBehind(VpnEngine* engine) noexcept {
  auto* helper = dynamic_cast<helper::HelperVpnEngine*>(engine);
  if (auto* late = dynamic_cast<LateHelperEngine*>(engine); late && !late->found()) return nullptr;
  return helper;
}

std::shared_ptr<helper::HelperVpnEngine> helperEngineBehind(const std::shared_ptr<VpnEngine>& engine) {
  if (!helperEngineBehind(engine.get())) return nullptr;
  return std::dynamic_pointer_cast<helper::HelperVpnEngine>(engine);
}

}  // namespace qb::app
