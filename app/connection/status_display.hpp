#pragma once

// The engine's last status and the optimistic display over it: a connect
// shows "connecting" and a disconnect "disconnecting" at once, before the
// engine says so, until the engine's own status catches up or the attempt
// settles (after a hand-over, once the settle delay has passed). The status
// pipeline takes each status in; every other step reads it here (the
// context's `status`) and never writes it. Only this class writes its state.

#include <optional>

#include "app/connection/controller_context.hpp"
#include "app/connection/one_shot_timer.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

class StatusDisplay {
 public:
  explicit StatusDisplay(const ControllerContext& ctx);
  StatusDisplay(const StatusDisplay&) = delete;
  StatusDisplay& operator=(const StatusDisplay&) = delete;

  // The engine's last status (not the shown one).
  const VpnStatus& status() const noexcept { return _status; }
  // The status pipeline's: the engine's new status.
  void take(VpnStatus status) { _status = std::move(status); }

  // Shows `state` at once over the engine's status.
  void expect(VpnState state);
  // What the view shows of `status`: the expected state while the engine
  // has not caught up (a connect's error only before the hand-over); the
  // status itself, the expectation ended, once it has.
  VpnStatus shown(const VpnStatus& status);
  // No expectation, no hand-over, no settle timer.
  void clearOptimistic();
  // The attempt that expected `state` ended its part: the expectation ends
  // now, or after the settle delay when the engine has the attempt.
  void settle(VpnState state, bool handedOver = false);
  // The attempt reached the engine: its error shows from now on.
  void handOver() noexcept { _handedOver = true; }
  // The settle timer stopped, for the tear-down.
  void stopTimer() { _settleTimer.cancel(); }

  const std::optional<VpnState>& expected() const noexcept { return _expected; }
  bool handedOver() const noexcept { return _handedOver; }
  bool settling() const noexcept { return _settleTimer.running(); }

 private:
  const ControllerContext& _ctx;
  VpnStatus _status = disconnectedStatus();
  std::optional<VpnState> _expected;
  OneShotTimer _settleTimer;
  bool _handedOver = false;
};

}  // namespace qb::app
