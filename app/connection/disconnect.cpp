// How the app ends or renews a session: `disconnect`, with or without the
// user's wish to stay connected; the automatic connect for a block that the
// helper holds after a restart of its own; and what turning the kill switch
// off does while the block holds the traffic.

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The polls of the kill-switch-off path.
constexpr std::chrono::milliseconds kPollStep = 20ms;
constexpr std::chrono::milliseconds kSavedWait = 2s;
constexpr std::chrono::milliseconds kStopWait = 10s;

bool disconnectIsEnd(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }
bool isUnderWay(VpnState state) { return state == VpnState::reconnecting || state == VpnState::connecting; }

}  // namespace

asio::awaitable<void> ConnectionController::disconnect(DisconnectOptions options) {
  // 1. Why the session ends, for the session-end line.
  _endedBy = options.endedBy ? *options.endedBy
                             : (options.preserveIntent ? SessionStop::appReconnect() : SessionStop::user());
  // 2, 3. What belongs to the session shown.
  if (!options.preserveIntent) {
    _clearConnectedIntent();
    _planPath.forgetUserTestReconnect();
    if (state().mtuRetest) _publish({.mtuRetest = kClear});
  }
  _clearUserTestView();
  // 4. Every attempt in flight retires; a reconnect keeps the current one.
  ++_generation;
  if (options.preserveIntent) {
    if (_attempt) _attempt->generation = _generation;
  } else {
    _attempt.reset();
  }
  // 6, 7, 8. Nothing automatic may follow the old session.
  _retries.cancelAll();
  _planPath.stopRun();
  _restricted.endRestricted(false);
  if (state().mode != ConnectMode::normal || state().offer)
    _publish({.mode = ConnectMode::normal, .offer = kClear});
  _routes.dropOffer();
  // 9. An optimistic "connecting" ends; "disconnecting" shows only while
  // the engine has something to stop.
  _display.settle(VpnState::connecting);
  if (!disconnectIsEnd(_display.status().state)) _display.expect(VpnState::disconnecting);
  // 10.
  auto life = _life.view();
  auto engine = _deps.engine;
  std::exception_ptr failure;
  try {
    co_await engine->disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.alive()) _display.settle(VpnState::disconnecting, !failure);
  if (failure) std::rethrow_exception(failure);
}

// ---- the held block -----------------------------------------------------------

void ConnectionController::_resumeHeldBlock(const VpnStatus& status) {
  if (!status.killSwitchHeld) {
    _heldResume.notHeld(status.state);
    return;
  }
  if (status.state != VpnState::reconnecting || !status.needsReconnect || _heldResume.pending() ||
      state().busy || _pipeline.remoteDisconnected() || !_signedIn())
    return;
  const HeldResume::Turn turn = _heldResume.take(_now());
  if (turn == HeldResume::Turn::resume) {
    _log("helper holds the kill switch after a restart: reconnecting");
    rt::spawn(_deps.executor,
              [](ConnectionController* self, rt::LifeToken::View life) -> asio::awaitable<void> {
                if (life.alive()) co_await self->connect(ConnectOrigin::manual);
              }(this, _life.view()));
    return;
  }
  if (turn == HeldResume::Turn::stop)
    _log("helper holds the kill switch: 3 automatic reconnects in 10 min, stopping");
}

void ConnectionController::_onSettingsChanged(const AppSettings& previous, const AppSettings& next) {
  if (!previous.killSwitch || next.killSwitch) return;
  if (_display.status().killSwitchHeld) {
    _log("kill switch turned off while it held the traffic: lifting the block");
    // The helper lifts the block on disconnect.
    rt::spawn(_deps.executor,
              [](ConnectionController* self, rt::LifeToken::View life,
                 std::shared_ptr<AppLog> log) -> asio::awaitable<void> {
                if (!life.alive()) co_return;
                std::string failure;
                DisconnectOptions options{.endedBy = SessionStop::killSwitchOff()};
                try {
                  co_await self->disconnect(std::move(options));
                } catch (const std::exception& e) {
                  failure = errorTypeName(e);
                }
                if (!failure.empty() && life.alive() && log)
                  log->write("kill switch off: the disconnect failed (" + failure + ")");
              }(this, _life.view(), _deps.log));
    return;
  }
  if (isUnderWay(_display.status().state) && _sessionKillSwitch.value_or(true) && _signedIn()) {
    _log("kill switch turned off while " + std::string(name(_display.status().state)) +
         " under the block: connecting again without it");
    rt::spawn(_deps.executor,
              [](ConnectionController* self, rt::LifeToken::View life) -> asio::awaitable<void> {
                if (life.alive()) co_await self->_connectWhenKillSwitchSaved();
              }(this, _life.view()));
  }
}

asio::awaitable<void> ConnectionController::_connectWhenKillSwitchSaved() {
  auto life = _life.view();
  const std::int64_t generation = _generation;
  // 2. The new connect must carry the new setting: wait until it is stored.
  const Stopwatch saved;
  while (_settings().load().killSwitch) {
    if (saved.elapsed() > kSavedWait) {
      _log("kill switch off was not stored in 2 s: the session under the block is left as it is");
      co_return;
    }
    co_await rt::sleepFor(kPollStep);
    if (!life.alive() || !mounted()) co_return;
  }
  // 3. A later command of the user wins.
  if (!mounted() || _generation != generation || !isUnderWay(_display.status().state)) co_return;
  // 4. The helper reconnects on its own: a connect replaces the held session
  // with one without the block.
  if (!state().busy) {
    co_await connect(ConnectOrigin::manual);
    co_return;
  }
  // 5. The app's own road runs with the old setting: stop it, wait for the
  // engine to stop (an engine that does not stop in 10 s does not hold the
  // new connect back), then connect.
  DisconnectOptions reconnect{.preserveIntent = true};
  std::string failure;
  try {
    co_await disconnect(std::move(reconnect));
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  if (!life.alive()) co_return;
  if (!failure.empty()) {
    _log("kill switch off: the disconnect before the new connect failed (" + failure + ")");
    co_return;
  }
  const std::int64_t stopped = _generation;
  const Stopwatch stopping;
  while (mounted() && !disconnectIsEnd(_display.status().state) && stopping.elapsed() < kStopWait) {
    co_await rt::sleepFor(kPollStep);
    if (!life.alive()) co_return;
  }
  // A disconnect or logout meanwhile is the user's last word.
  if (mounted() && _generation == stopped && !state().busy) co_await connect(ConnectOrigin::manual);
}

// ---- the retries after engine errors ---------------------------------------

void ConnectionController::_clearUserTestView() {
  if (const auto& s = state(); s.userTest || s.userTestRefusal || s.autoUdp || s.autoBudget) {
    _publish({.userTest = kClear,
              .userTestRefusal = kClear,
              .autoUdp = kClear,
              .autoTestWait = kClear,
              .autoBudget = kClear});
  }
}

void ConnectionController::_endAutomaticAndRestricted() {
  _planPath.retireRun();
  _restricted.endRestricted(false);
  _routes.dropOffer();
}

asio::awaitable<void> ConnectionController::_reconnectForMtu(bool trial) {
  // 1. The helper gave the session to another client: nothing to renew.
  if (_pipeline.remoteDisconnected()) co_return;
  // 2. One reconnect a run for a learned MTU; a failed trial may reconnect again.
  if (!trial) _mtuMemory.markReconnected();
  // 3.
  AttemptRef attempt = _session ? _session->attempt : nullptr;
  const std::int64_t generation = _generation;
  auto life = _life.view();
  co_await disconnect({.preserveIntent = true});
  // 4. A user action during the disconnect moved the generation further (or
  // made another attempt current): it wins.
  if (!life.alive() || !mounted() || _generation != generation + 1 || _pipeline.remoteDisconnected())
    co_return;
  if (!attempt)
    attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, _generation});
  if (!_attempt) _attempt = attempt;
  if (_mayDispatch(attempt)) co_await _road._connect(attempt);
}

}  // namespace qb::app
