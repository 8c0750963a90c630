// How the app ends or renews a session (SessionEnd): `disconnect`, with or
// without the user's wish to stay connected; the automatic connect for a
// block that the helper holds after a restart of its own; and what turning
// the kill switch off does while the block holds the traffic.

#include "app/connection/session_end.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/connection/attempt_slot.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/connect_sequence.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/held_resume.hpp"
#include "app/connection/mtu_memory.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/restricted_mode.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/sign_in.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_pipeline.hpp"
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

asio::awaitable<void> SessionEnd::disconnect(DisconnectOptions options) {
  AttemptSlot& slot = _parts.slot;
  // Why the session ends, for the session-end line.
  slot.endBy(options.endedBy ? *options.endedBy
                             : (options.preserveIntent ? SessionStop::appReconnect() : SessionStop::user()));
  // What belongs to the session shown.
  if (!options.preserveIntent) {
    slot.clearIntent();
    _parts.planPath.forgetUserTestReconnect();
    if (_ctx.view().mtuRetest) _ctx.publish({.mtuRetest = kClear});
  }
  clearUserTestView();
  // Every attempt in flight retires; a reconnect keeps the current one.
  if (options.preserveIntent) {
    slot.retireKeepingCurrent();
  } else {
    slot.retire();
  }
  // Nothing automatic may follow the old session.
  _parts.retries.cancelAll();
  _parts.planPath.stopRun();
  _parts.restricted.endRestricted(false);
  if (_ctx.view().mode != ConnectMode::normal || _ctx.view().offer)
    _ctx.publish({.mode = ConnectMode::normal, .offer = kClear});
  _parts.routes.dropOffer();
  // An optimistic "connecting" ends; "disconnecting" shows only while the
  // engine has something to stop.
  StatusDisplay& display = _parts.display;
  display.settle(VpnState::connecting);
  if (!disconnectIsEnd(display.status().state)) display.expect(VpnState::disconnecting);
  auto life = _ctx.life.view();
  auto engine = _ctx.deps.engine;
  std::exception_ptr failure;
  try {
    co_await engine->disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.alive()) display.settle(VpnState::disconnecting, !failure);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SessionEnd::reconnect() { co_return; }

// ---- the held block -----------------------------------------------------------

void SessionEnd::resumeHeldBlock(const VpnStatus& status) {
  HeldResume& held = _parts.heldResume;
  if (!status.killSwitchHeld) {
    held.notHeld(status.state);
    return;
  }
  if (status.state != VpnState::reconnecting || !status.needsReconnect || held.pending() ||
      _ctx.view().busy || _parts.pipeline.remoteDisconnected() || !_parts.signIn.signedIn())
    return;
  const HeldResume::Turn turn = held.take(_ctx.now());
  if (turn == HeldResume::Turn::resume) {
    _ctx.log("helper holds the kill switch after a restart: reconnecting");
    rt::spawn(_ctx.deps.executor,
              [](ConnectSequence* sequence, rt::LifeToken::View life) -> asio::awaitable<void> {
                if (life.alive()) co_await sequence->connect(ConnectOrigin::manual);
              }(&_parts.sequence, _ctx.life.view()));
    return;
  }
  if (turn == HeldResume::Turn::stop)
    _ctx.log("helper holds the kill switch: 3 automatic reconnects in 10 min, stopping");
}

void SessionEnd::onSettingsChanged(const AppSettings& previous, const AppSettings& next) {
  if (!previous.killSwitch || next.killSwitch) return;
  const VpnStatus& status = _parts.display.status();
  if (status.killSwitchHeld) {
    _ctx.log("kill switch turned off while it held the traffic: lifting the block");
    // The helper lifts the block on disconnect.
    rt::spawn(
        _ctx.deps.executor,
        [](SessionEnd* self, rt::LifeToken::View life, std::shared_ptr<AppLog> log) -> asio::awaitable<void> {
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
        }(this, _ctx.life.view(), _ctx.deps.log));
    return;
  }
  if (isUnderWay(status.state) && _parts.slot.sessionKillSwitch().value_or(true) &&
      _parts.signIn.signedIn()) {
    _ctx.log("kill switch turned off while " + std::string(name(status.state)) +
             " under the block: connecting again without it");
    rt::spawn(_ctx.deps.executor, [](SessionEnd* self, rt::LifeToken::View life) -> asio::awaitable<void> {
      if (life.alive()) co_await self->connectWhenKillSwitchSaved();
    }(this, _ctx.life.view()));
  }
}

asio::awaitable<void> SessionEnd::connectWhenKillSwitchSaved() {
  auto life = _ctx.life.view();
  const AttemptSlot& slot = _parts.slot;
  const StatusDisplay& display = _parts.display;
  const std::int64_t generation = slot.generation();
  // The new connect must carry the new setting: wait until it is stored.
  const Stopwatch saved;
  while (_ctx.deps.settingsStore().load().killSwitch) {
    if (saved.elapsed() > kSavedWait) {
      _ctx.log("kill switch off was not stored in 2 s: the session under the block is left as it is");
      co_return;
    }
    co_await rt::sleepFor(kPollStep);
    if (!life.alive() || !_ctx.mounted()) co_return;
  }
  // A later command of the user wins.
  if (!_ctx.mounted() || slot.generation() != generation || !isUnderWay(display.status().state)) co_return;
  // The helper reconnects on its own: a connect replaces the held session
  // with one without the block.
  if (!_ctx.view().busy) {
    co_await _parts.sequence.connect(ConnectOrigin::manual);
    co_return;
  }
  // The app's own road runs with the old setting: stop it, wait for the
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
    _ctx.log("kill switch off: the disconnect before the new connect failed (" + failure + ")");
    co_return;
  }
  const std::int64_t stopped = slot.generation();
  const Stopwatch stopping;
  while (_ctx.mounted() && !disconnectIsEnd(display.status().state) && stopping.elapsed() < kStopWait) {
    co_await rt::sleepFor(kPollStep);
    if (!life.alive()) co_return;
  }
  // A disconnect or logout meanwhile is the user's last word.
  if (_ctx.mounted() && slot.generation() == stopped && !_ctx.view().busy)
    co_await _parts.sequence.connect(ConnectOrigin::manual);
}

// ---- what the end of a session clears beside it -------------------------------

void SessionEnd::clearUserTestView() {
  if (const auto& s = _ctx.view(); s.userTest || s.userTestRefusal || s.autoUdp || s.autoBudget) {
    _ctx.publish({.userTest = kClear,
                  .userTestRefusal = kClear,
                  .autoUdp = kClear,
                  .autoTestWait = kClear,
                  .autoBudget = kClear});
  }
}

void SessionEnd::endAutomaticAndRestricted() {
  _parts.planPath.retireRun();
  _parts.restricted.endRestricted(false);
  _parts.routes.dropOffer();
}

asio::awaitable<void> SessionEnd::reconnectForMtu(bool trial) {
  // The helper gave the session to another client: nothing to renew.
  if (_parts.pipeline.remoteDisconnected()) co_return;
  // One reconnect a run for a learned MTU; a failed trial may reconnect again.
  if (!trial) _parts.mtuMemory.markReconnected();
  AttemptSlot& slot = _parts.slot;
  AttemptRef attempt = slot.session() ? slot.session()->attempt : nullptr;
  const std::int64_t generation = slot.generation();
  auto life = _ctx.life.view();
  co_await disconnect({.preserveIntent = true});
  // A user action during the disconnect moved the generation further (or
  // made another attempt current): it wins.
  if (!life.alive() || !_ctx.mounted() || slot.generation() != generation + 1 ||
      _parts.pipeline.remoteDisconnected())
    co_return;
  if (!attempt)
    attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, slot.generation()});
  slot.adoptAttempt(attempt);
  if (slot.mayDispatch(attempt)) co_await _parts.road.connect(attempt);
}

}  // namespace qb::app
