/*
 * Keeps one timer armed for the next permitted sweep and runs the sweep when it fires. State
 * changes lead to update(), which arms or cancels; _fire() tests the conditions again, then spawns
 * the sweep, and the sweep's end calls update() to plan the next one. The idle answer is only read
 * inside these calls, so a change of it takes effect at the next update() or firing.
 */
#include "app/connection/sweep_scheduler.hpp"

#include <algorithm>

#include "qb_core/runtime/spawn.hpp"

namespace qb::app {

namespace asio = boost::asio;

SweepScheduler::SweepScheduler(asio::any_io_executor ex, ClockFn clock, IdleFn idle, SweepFn sweep,
                               std::chrono::milliseconds settle)
    : _clock(std::move(clock)),
      _idle(std::move(idle)),
      _sweep(std::move(sweep)),
      _settle(settle),
      _ex(ex),
      _timer(std::move(ex)) {}

void SweepScheduler::update() {
  if (_disposed) return;
  if (_foreground && _idle()) {
    if (_running || scheduled()) return;
    const MillisTime now = _clock();
    std::chrono::milliseconds wait = _settle;
    // A sweep begun 50 minutes ago leaves 10 minutes to wait; a deadline already past gives a
    // negative value, and the settle delay wins.
    if (_lastSweepAt)
      wait = std::max(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*_lastSweepAt + kBetweenSweeps - now));
    if (_lastFailureAt)
      wait = std::max(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*_lastFailureAt + kAfterFailure - now));
    _timer.start(wait, [this] { _fire(); });
    return;
  }
  _timer.cancel();
}

void SweepScheduler::connectFailed() {
  _lastFailureAt = _clock();
  // A timer already armed is not moved by this; _fire() then finds the sweep not due and arms
  // again for the rest.
  update();
}

void SweepScheduler::setForeground(bool foreground) {
  if (foreground == _foreground) return;
  _foreground = foreground;
  update();
}

void SweepScheduler::dispose() {
  _disposed = true;
  _timer.cancel();
}

bool SweepScheduler::_due(MillisTime now) const {
  return (!_lastSweepAt || now - *_lastSweepAt >= kBetweenSweeps) &&
         (!_lastFailureAt || now - *_lastFailureAt >= kAfterFailure);
}

void SweepScheduler::_fire() {
  // The firing timer is already spent: `scheduled` is false from here on.
  if (_disposed || !_foreground || _running || !_idle()) return update();
  const MillisTime now = _clock();
  if (!_due(now)) return update();
  _running = true;
  // Stamped at the start, so a sweep that fails also uses up its hour.
  _lastSweepAt = now;
  rt::spawn(_ex, [](SweepScheduler* self, rt::LifeToken::View life, SweepFn sweep) -> asio::awaitable<void> {
    try {
      co_await sweep();
    } catch (...) {
      // A failed sweep changes nothing of the schedule.
    }
    // The scheduler may be destroyed while the sweep is suspended, so `self` is touched only after
    // this check.
    if (!life.alive()) co_return;
    self->_running = false;
    self->update();
  }(this, _life.view(), _sweep));
}

}  // namespace qb::app
