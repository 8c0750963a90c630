/*
 * Lays an expected state over the engine's last status. shown masks a status that lags behind, or
 * else ends the expectation as a side effect; settle ends it at once or through the timer.
 */
#include "app/connection/status_display.hpp"

namespace qb::app {

StatusDisplay::StatusDisplay(const ControllerContext& ctx) : _ctx(ctx), _settleTimer(ctx.deps.executor) {}

void StatusDisplay::expect(VpnState state) {
  _expected = state;
  _ctx.publish({.vpn = shown(_status)});
}

VpnStatus StatusDisplay::shown(const VpnStatus& status) {
  if (_expected == VpnState::connecting &&
      (status.state == VpnState::disconnected || (status.state == VpnState::error && !_handedOver))) {
    return plainStatus(VpnState::connecting, _ctx.view().selectedServerId);
  }
  if (_expected == VpnState::disconnecting &&
      (status.state == VpnState::connected || status.state == VpnState::connecting ||
       status.state == VpnState::reconnecting)) {
    return plainStatus(VpnState::disconnecting, status.serverId);
  }
  clearOptimistic();
  return status;
}

void StatusDisplay::clearOptimistic() {
  _expected.reset();
  _handedOver = false;
  _settleTimer.cancel();
}

void StatusDisplay::settle(VpnState state, bool handedOver) {
  // The timer comes back through here with handedOver false, so it does nothing once another state
  // is expected: settle(connecting) after expect(disconnecting) returns at once.
  if (_expected != state) return;
  if (handedOver) {
    _settleTimer.start(_ctx.deps.timing.settle, [this, state] { settle(state, false); });
    return;
  }
  clearOptimistic();
  if (_ctx.mounted()) _ctx.publish({.vpn = shown(_status)});
}

}  // namespace qb::app
