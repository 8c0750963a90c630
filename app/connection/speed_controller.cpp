/*
 * Turns connection views into speed views. The constructor evaluates the controller's present view
 * and only then listens; onView drops views whose speed fields did not change, and on feeds,
 * pauses or resets the meter before the result is published.
 */
#include "app/connection/speed_controller.hpp"

#include "qb_core/runtime/clock.hpp"

namespace qb::app {

SpeedController::SpeedController(ConnectionController& controller, Now now)
    : _now(now ? std::move(now) : Now([] { return rt::Clock::wallNow(); })) {
  onView(controller.state());
  _sub = controller.listen(
      [this](const ConnectionViewState&, const ConnectionViewState& next) { onView(next); });
}

SpeedController::Seen SpeedController::seenOf(const ConnectionViewState& view) {
  const VpnStatus& s = view.vpn;
  return {s.state, s.connectedSince, s.sampledAt, s.bytesIn, s.bytesOut, view.trafficWarmingUp};
}

void SpeedController::onView(const ConnectionViewState& view) {
  const Seen seen = seenOf(view);
  // _seen starts empty, so the first view is evaluated even when it equals a default Seen.
  if (_seen == seen) return;
  _seen = seen;
  _state.set(on(view.vpn, view.trafficWarmingUp));
}

SpeedView SpeedController::on(const VpnStatus& status, bool warmingUp) {
  if (status.state == VpnState::reconnecting) {
    _meter.forgetBaseline();
    return SpeedView::of(_meter, warmingUp);
  }
  if (status.state != VpnState::connected) {
    _meter.reset();
    _since.reset();
    return SpeedView{};
  }
  // A reconnect leaves _since alone, so coming back with the same connectedSince continues the
  // chart.
  if (status.connectedSince != _since) {
    _meter.reset();
    _since = status.connectedSince;
  }
  if (warmingUp) {
    _meter.forgetBaseline();
    return SpeedView::of(_meter, true);
  }
  const WallTime at = status.sampledAt ? WallTime(status.sampledAt->time_since_epoch()) : _now();
  _meter.add(at, status.bytesIn, status.bytesOut);
  return SpeedView::of(_meter);
}

}  // namespace qb::app
