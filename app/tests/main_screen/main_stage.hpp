#pragma once

// The view states the main screen's tests and pictures show, made by hand
// at fixed times, and the animation clock the pictures hold still.

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QTest>
#include <QVariantAnimation>
#include <chrono>
#include <functional>
#include <memory>

#include "app/connection/connection_view_state.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/main/main_feed.hpp"

namespace qb::app::testing {

using namespace std::chrono_literals;

// 2026-03-07 10:00:00 UTC.
inline const VpnStatus::Time kNow{std::chrono::milliseconds(1'772'877'600'000)};

inline ViewSnapshot snapshot(ConnectionViewState view) {
  return std::make_shared<const ConnectionViewState>(std::move(view));
}

inline AccountInfo paidAccount() {
  AccountInfo account;
  account.status = AccountStatus::active;
  account.expirationRaw = "Mar 7 2027";
  account.expiration =
      std::chrono::year_month_day(std::chrono::year(2027), std::chrono::March, std::chrono::day(7));
  account.sessions = 2;
  account.planName = "Premium";
  account.planMbpsDown = 500;
  account.planDevices = 5;
  account.checkedAt = std::chrono::time_point_cast<std::chrono::microseconds>(kNow - 10min);
  return account;
}

inline ConnectionViewState signedIn() {
  ConnectionViewState view;
  view.account = paidAccount();
  view.accountStale = false;
  view.selectedServerId = "buc-1";
  view.latencies["buc-1"] = 38ms;
  return view;
}

inline ConnectionViewState connecting() {
  ConnectionViewState view = signedIn();
  view.busy = true;
  view.vpn.state = VpnState::connecting;
  view.vpn.serverId = "buc-1";
  return view;
}

inline ConnectionViewState connected() {
  ConnectionViewState view = signedIn();
  view.vpn.state = VpnState::connected;
  view.vpn.serverId = "buc-1";
  view.vpn.transport = "tcp";
  view.vpn.connectedSince = kNow - 1h - 2min - 3s;
  view.vpn.bytesIn = 734'003'200;
  view.vpn.bytesOut = 52'428'800;
  view.vpn.connections = 8;
  view.vpn.udpActive = true;
  return view;
}

// The kill switch holds the traffic after the session failed.
inline ConnectionViewState heldError() {
  ConnectionViewState view = signedIn();
  view.vpn.state = VpnState::error;
  view.vpn.serverId = "buc-1";
  view.vpn.errorCode = "server_unreachable";
  view.vpn.killSwitchHeld = true;
  return view;
}

inline ConnectionViewState offered(RestrictedOffer offer = {ConnectMode::restricted, std::nullopt, true}) {
  ConnectionViewState view = signedIn();
  view.vpn.state = VpnState::error;
  view.error = ConnectError::noServerReachable;
  view.offer = offer;
  return view;
}

// Sixty seconds of both directions, the newest at kNow.
inline SpeedView liveSpeed() {
  SpeedView view;
  const auto now = std::chrono::system_clock::time_point(kNow.time_since_epoch());
  for (int i = 0; i <= 60; ++i) {
    const double wave = (i % 12 < 6 ? i % 12 : 12 - i % 12) / 6.0;
    SpeedSample sample{now - std::chrono::seconds(60 - i), 4'000'000 + 5'000'000 * wave,
                       300'000 + 400'000 * (1 - wave)};
    view.samples.push_back(sample);
    view.peakDown = std::max(view.peakDown, sample.down);
    view.peakUp = std::max(view.peakUp, sample.up);
    view.scaleMax = std::max({view.scaleMax, sample.down, sample.up});
  }
  view.currentDown = view.samples.back().down;
  view.currentUp = view.samples.back().up;
  view.averageDown = 6'100'000;
  view.averageUp = 480'000;
  return view;
}

// Animations advance only when the test says: a picture of a pulse shows
// the same frame on every run.
class StillAnimations : public QAnimationDriver {
 public:
  StillAnimations() {
    install();
    // Qt stops a driver that has no animation and, starting it again, takes
    // the wall clock's time: one animation that never ends keeps every
    // tick on this clock.
    _keepRunning.setDuration(1000);
    _keepRunning.setStartValue(0);
    _keepRunning.setEndValue(1);
    _keepRunning.setLoopCount(-1);
    _keepRunning.start();
  }
  ~StillAnimations() override { uninstall(); }
  qint64 elapsed() const override { return _now; }
  void step(qint64 ms) {
    _now += ms;
    advance();
  }

 private:
  qint64 _now = 0;
  QVariantAnimation _keepRunning;
};

inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(5);
  return done();
}

}  // namespace qb::app::testing
