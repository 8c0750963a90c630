#pragma once

// The retries after engine errors, and what they leave for the next pick:
// three timed schedules (an instant drop, a full server, the sessions limit
// right after this device's own session), each with its counter and timer,
// and the pending retry on another TCP port. The full server's and the
// limit's delays are the deps' `timing.retries` (`ConnectRetries`' schedule,
// the CLI's too); the instant drop's are its own. A retry never makes a new
// attempt: it runs the road again for the attempt it belongs to, and only
// while that attempt may still act; a timer that finds a road running is
// dropped, not postponed. Only this class writes its state.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/one_shot_timer.hpp"
#include "app/connection/road_records.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class ErrorRetries {
 public:
  explicit ErrorRetries(const ControllerContext& ctx);
  ErrorRetries(const ErrorRetries&) = delete;
  ErrorRetries& operator=(const ErrorRetries&) = delete;

  // ---- the timed retries ----------------------------------------------------
  // A session that dropped right after the hand-over: the next delay of the
  // instant-drop schedule, or the last line.
  void onInstantDrop(const AttemptRef& attempt);
  // A full server: every pick until the retries end ranks `server` last;
  // the error shown, then the next delay of the busy schedule.
  void onCapacity(const VpnStatus& status, const AttemptRef& attempt,
                  const std::optional<std::string>& server);
  // The account's sessions limit: retried only right after this device's
  // own session (within the limit window of `lastConnectedAt`); the error
  // shown after the retry's line.
  void onSessionsLimit(const VpnStatus& status, const AttemptRef& attempt);

  // Each timer cancelled with its counter (the capacity retry also forgets
  // the full server).
  void cancelCapacityRetry();
  void cancelDropRetry();
  void cancelOwnLimitRetry();
  // All three.
  void cancelRetries();
  // The three, and the pending port retry.
  void cancelAll();
  // Timers only, for the tear-down.
  void stopTimers();

  // A session's first connected status: every counter starts anew, the
  // full server and the cold pick are forgotten.
  void connected();
  // Every connected status: the sessions limit right after it is this
  // device's own.
  void sawConnected(MillisTime at) { _lastConnectedAt = at; }
  const std::optional<MillisTime>& lastConnectedAt() const noexcept { return _lastConnectedAt; }

  // Counters and timers, for the sweep's quiet check and the tests.
  int capacityRetries() const noexcept { return _capacityRetries; }
  int ownLimitRetries() const noexcept { return _ownLimitRetries; }
  int dropRetries() const noexcept { return _dropRetries; }
  bool capacityRetryRunning() const noexcept { return _capacityTimer.running(); }
  bool ownLimitRetryRunning() const noexcept { return _ownLimitTimer.running(); }
  bool dropRetryRunning() const noexcept { return _dropTimer.running(); }

  // ---- the port retry -------------------------------------------------------
  // The routes the attempt's next road skips; it runs at once unless a road
  // is busy, whose end runs it then.
  void schedulePortRetry(const AttemptRef& attempt, RouteSet skip);
  // The pending port retry, taken whether it runs or not.
  boost::asio::awaitable<void> runPortRetry();
  const std::optional<RouteSet>& pendingPorts() const noexcept { return _retryPorts; }
  const AttemptRef& pendingAttempt() const noexcept { return _retryAttempt; }
  // The pending port retry forgotten.
  void dropPortRetry();

  // ---- what the next pick reads ---------------------------------------------
  // The server a full answer came from (Automatic server choice only).
  const std::optional<std::string>& capacityServerId() const noexcept { return _capacityServerId; }
  void rememberFullServer(std::optional<std::string> serverId) { _capacityServerId = std::move(serverId); }
  // The next pick explores instead of trusting the memory's order.
  bool coldPick() const noexcept { return _coldPick; }
  void setColdPick(bool cold) noexcept { _coldPick = cold; }
  // After a user's test: nothing cold, no full server.
  void forgetPickHints() {
    _coldPick = false;
    _capacityServerId.reset();
  }

 private:
  // One timed schedule: its delays, counter and timer, and its two lines.
  struct Slot {
    const std::vector<std::chrono::milliseconds>& delays;
    int& count;
    OneShotTimer& timer;
    std::function<std::string(int count, std::int64_t seconds)> retryLine;
    std::function<std::string(int count)> giveUpLine;
  };
  void _retryLater(const AttemptRef& attempt, const Slot& slot, bool allowed);
  void _fired(const AttemptRef& attempt, std::int64_t generation);

  const ControllerContext& _ctx;
  int _capacityRetries = 0;
  int _ownLimitRetries = 0;
  int _dropRetries = 0;
  OneShotTimer _capacityTimer;
  OneShotTimer _ownLimitTimer;
  OneShotTimer _dropTimer;
  std::optional<std::string> _capacityServerId;
  bool _coldPick = false;
  std::optional<RouteSet> _retryPorts;
  AttemptRef _retryAttempt;
  std::optional<MillisTime> _lastConnectedAt;
};

}  // namespace qb::app
