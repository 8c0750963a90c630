/*
 * Decides when a failed attempt is tried again. Three timed schedules (instant drops, a busy
 * server, this device's own session limit) each bring a delay list, a counter and a timer to
 * _retryLater, and a timer that runs out goes through _fired to a new road. The port retry has no
 * timer: it is stored and waits until runPortRetry takes it. Counters carry on from failure to
 * failure until a cancel or a successful connect resets them.
 */
#include "app/connection/error_retries.hpp"

#include <utility>

#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// A timed retry starts a road only from these two states; in any other it is dropped.
bool retryFindsAnEnd(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

}  // namespace

ErrorRetries::ErrorRetries(const ControllerContext& ctx)
    : _ctx(ctx),
      _capacityTimer(ctx.deps.executor),
      _ownLimitTimer(ctx.deps.executor),
      _dropTimer(ctx.deps.executor) {}

// ---- the timed retries --------------------------------------------------------

void ErrorRetries::_retryLater(const AttemptRef& attempt, const Slot& slot, bool allowed) {
  // The counter is the index of the next delay. With three delays, counts 0, 1 and 2 each arm the
  // timer; the fourth failure finds count 3 and gives up. Giving up does not reset the counter.
  allowed =
      allowed && attempt && _ctx.mayDispatch(attempt) && slot.count < static_cast<int>(slot.delays.size());
  if (!allowed) {
    _ctx.log(slot.giveUpLine(slot.count));
    return;
  }
  const std::chrono::milliseconds delay = slot.delays[static_cast<std::size_t>(slot.count)];
  ++slot.count;
  const std::int64_t generation = _ctx.generation();
  _ctx.log(slot.retryLine(slot.count, std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
  // The callback copies the attempt and the generation but not the slot, which is a local of the
  // caller and gone by the time the timer fires.
  slot.timer.start(delay, [this, attempt, generation] { _fired(attempt, generation); });
}

// A late timer of an attempt the user has left does nothing; one that finds
// a road running is dropped, not postponed.
void ErrorRetries::_fired(const AttemptRef& attempt, std::int64_t generation) {
  if (!_ctx.mounted() || _ctx.generation() != generation || _ctx.view().busy || !_ctx.mayDispatch(attempt) ||
      !retryFindsAnEnd(_ctx.status().state))
    return;
  // The lambda captures nothing and takes its values as parameters: those live in the coroutine's
  // frame, while captures would end with the temporary lambda. Life is checked before ctx is used.
  rt::spawn(
      _ctx.deps.executor,
      [](const ControllerContext* ctx, rt::LifeToken::View life, AttemptRef a) -> asio::awaitable<void> {
        if (life.alive()) co_await ctx->road(std::move(a), {});
      }(&_ctx, _ctx.life.view(), attempt));
}

void ErrorRetries::onInstantDrop(const AttemptRef& attempt) {
  // The tracker has already shown the drop.
  const Slot slot{_ctx.deps.timing.instantDropBackoff, _dropRetries, _dropTimer,
                  [](int n, std::int64_t sec) {
                    return "instant drop " + std::to_string(n) + ": retry in " + std::to_string(sec) + " s";
                  },
                  [](int n) { return "instant drops: giving up after " + std::to_string(n) + " retries"; }};
  _retryLater(attempt, slot, true);
}

void ErrorRetries::onCapacity(const VpnStatus& status, const AttemptRef& attempt,
                              const std::optional<std::string>& server) {
  // Every pick until the retries end ranks the full server last.
  _capacityServerId = server;
  _ctx.publish({.vpn = terminalStatus(status, "server_busy"), .error = ConnectError::serverBusy});
  const Slot slot{_ctx.deps.timing.retries.busy, _capacityRetries, _capacityTimer,
                  [](int n, std::int64_t sec) {
                    return "capacity: retry " + std::to_string(n) + " in " + std::to_string(sec) + " s";
                  },
                  [](int n) { return "capacity: giving up after " + std::to_string(n) + " retries"; }};
  _retryLater(attempt, slot, true);
}

void ErrorRetries::onSessionsLimit(const VpnStatus& status, const AttemptRef& attempt) {
  // Only this device's own session, just ended, can still be counted by the
  // service; any other limit is the user's to lift.
  bool recent = false;
  // Without a recorded connect there is no retry. A connect time later than now gives a negative
  // age and does not count as recent either.
  if (_lastConnectedAt) {
    const auto age = _ctx.now() - *_lastConnectedAt;
    recent = age >= decltype(age)::zero() && age <= _ctx.deps.timing.retries.limitWindow;
  }
  const Slot slot{_ctx.deps.timing.retries.limit, _ownLimitRetries, _ownLimitTimer,
                  [](int n, std::int64_t sec) {
                    return "sessions limit right after this device's own session: retry " +
                           std::to_string(n) + " in " + std::to_string(sec) + " s";
                  },
                  [](int) { return std::string("sessions limit reached: stopping, no retry"); }};
  // When recent is false this only logs the stop line; a schedule that has run out logs the same
  // one.
  _retryLater(attempt, slot, recent);
  _ctx.publish({.vpn = terminalStatus(status, "sessions_limit"), .error = ConnectError::sessionsLimit});
}

// Timer, count and full server go together: the next capacity error starts at the first delay, and
// no server is ranked last until then.
void ErrorRetries::cancelCapacityRetry() {
  _capacityTimer.cancel();
  _capacityRetries = 0;
  _capacityServerId.reset();
}

void ErrorRetries::cancelOwnLimitRetry() {
  _ownLimitTimer.cancel();
  _ownLimitRetries = 0;
}

void ErrorRetries::cancelDropRetry() {
  _dropTimer.cancel();
  _dropRetries = 0;
}

void ErrorRetries::cancelRetries() {
  cancelCapacityRetry();
  cancelDropRetry();
  cancelOwnLimitRetry();
}

void ErrorRetries::cancelAll() {
  cancelRetries();
  dropPortRetry();
}

// Unlike the cancels, this keeps the counts, the full server and a stored port retry. A failure
// after two retries would go on with the third delay.
void ErrorRetries::stopTimers() {
  _capacityTimer.cancel();
  _dropTimer.cancel();
  _ownLimitTimer.cancel();
}

// Later failures start again at the first delay. The timers are not touched; one that fires while
// the state is neither disconnected nor error does nothing.
void ErrorRetries::connected() {
  _ownLimitRetries = 0;
  _capacityRetries = 0;
  _capacityServerId.reset();
  _dropRetries = 0;
  _coldPick = false;
}

// ---- the port retry -------------------------------------------------------------

void ErrorRetries::schedulePortRetry(const AttemptRef& attempt, RouteSet skip) {
  // Nothing is started here, and a second call replaces the stored routes and attempt.
  _retryPorts = std::move(skip);
  _retryAttempt = attempt;
}

void ErrorRetries::dropPortRetry() {
  _retryPorts.reset();
  _retryAttempt.reset();
}

asio::awaitable<void> ErrorRetries::runPortRetry() {
  // Both fields are emptied before the first wait, so one stored retry gives at most one road. It
  // is used up even when the checks below turn it away.
  std::optional<RouteSet> routes = std::exchange(_retryPorts, std::nullopt);
  AttemptRef attempt = std::exchange(_retryAttempt, nullptr);
  if (!routes || !attempt || !_ctx.mayDispatch(attempt) || _ctx.view().busy) co_return;
  _ctx.log("retrying on another port (skipping " + routesText(*routes) + ")");
  co_await _ctx.road(std::move(attempt), std::move(*routes));
}

}  // namespace qb::app
