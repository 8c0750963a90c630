#pragma once

// The live speed of the main screen and the speed card: the engine's byte
// counters, as the connection's view state carries them, fed to a
// SpeedMeter. A new connected-since time starts a new chart; a reconnect or
// a traffic warm-up pauses it without a rate from the gap; any state that
// is neither connected nor reconnecting shows the empty view. It has no
// timer of its own: the chart moves at the pace of the engine's statuses.

#include <functional>
#include <optional>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/observable.hpp"
#include "qb_core/speed/speed_meter.hpp"

namespace qb::app {

class SpeedController {
 public:
  using Now = std::function<WallTime()>;

  // Follows `controller` from now on and starts from its present view;
  // `now` places a status without a sampled-at time (the app clock's now
  // by default).
  explicit SpeedController(ConnectionController& controller, Now now = {});
  SpeedController(const SpeedController&) = delete;
  SpeedController& operator=(const SpeedController&) = delete;

  const SpeedView& state() const noexcept { return _state.value(); }
  rt::Subscription listen(std::function<void(const SpeedView& previous, const SpeedView& next)> listener) {
    return _state.listen(std::move(listener));
  }
  // Stops following the controller.
  void dispose() { _sub.cancel(); }

  // The view after one (status, warming up) pair.
  SpeedView on(const VpnStatus& status, bool warmingUp);
  const SpeedMeter& meter() const noexcept { return _meter; }

 private:
  // What `on` reads of a view state: a pair that differs only elsewhere is
  // no change.
  struct Seen {
    VpnState state = VpnState::disconnected;
    std::optional<VpnStatus::Time> connectedSince;
    std::optional<VpnStatus::Time> sampledAt;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    bool warmingUp = false;
    bool operator==(const Seen&) const = default;
  };
  static Seen seenOf(const ConnectionViewState& view);
  void onView(const ConnectionViewState& view);

  Now _now;
  SpeedMeter _meter;
  std::optional<VpnStatus::Time> _since;
  std::optional<Seen> _seen;
  rt::Observable<SpeedView> _state;
  rt::Subscription _sub;
};

}  // namespace qb::app
