#pragma once

// When the passive endpoint sweep runs: while the app is in the foreground
// and idle, after a settle delay, at most once an hour and not within half
// an hour of a failed connect. One sweep at a time; the timer runs on the
// loop clock, the hour and the half hour on the given clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "app/connection/one_shot_timer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class SweepScheduler {
 public:
  using ClockFn = std::function<MillisTime()>;
  using IdleFn = std::function<bool()>;
  using SweepFn = std::function<boost::asio::awaitable<void>()>;

  static constexpr std::chrono::seconds kBetweenSweeps{3600};
  static constexpr std::chrono::seconds kAfterFailure{1800};

  SweepScheduler(boost::asio::any_io_executor ex, ClockFn clock, IdleFn idle, SweepFn sweep,
                 std::chrono::milliseconds settle);
  ~SweepScheduler() { dispose(); }
  SweepScheduler(const SweepScheduler&) = delete;
  SweepScheduler& operator=(const SweepScheduler&) = delete;

  // Arms the timer when in the foreground and idle (unless a sweep runs or
  // a timer is armed); cancels it otherwise. Nothing once disposed.
  void update();
  // A connect found no way: no sweep for the next half hour.
  void connectFailed();
  bool foreground() const noexcept { return _foreground; }
  void setForeground(bool foreground);
  // Final: the timer is cancelled and nothing is armed again.
  void dispose();

  bool scheduled() const noexcept { return _timer.running(); }
  bool running() const noexcept { return _running; }
  bool disposed() const noexcept { return _disposed; }
  std::optional<MillisTime> lastSweepAt() const noexcept { return _lastSweepAt; }
  std::optional<MillisTime> lastFailureAt() const noexcept { return _lastFailureAt; }

 private:
  void _fire();
  bool _due(MillisTime now) const;

  ClockFn _clock;
  IdleFn _idle;
  SweepFn _sweep;
  std::chrono::milliseconds _settle;
  bool _foreground = false;
  bool _running = false;
  bool _disposed = false;
  std::optional<MillisTime> _lastSweepAt;
  std::optional<MillisTime> _lastFailureAt;
  boost::asio::any_io_executor _ex;
  OneShotTimer _timer;
  rt::LifeToken _life;
};

}  // namespace qb::app
