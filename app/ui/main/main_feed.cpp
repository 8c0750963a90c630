/*
 * Carries values from the core thread to the GUI thread. MainFeedSource listens to the speed, the
 * proxy lane, the view state and the settings, and hands new values to MainFeed, whose publish
 * methods queue a call into the feed's own thread. There the value is stored first and signalled
 * second, so a slot that reads the getter sees the new value, and the stored members need no lock.
 */
#include "app/ui/main/main_feed.hpp"

#include <QMetaObject>
#include <utility>

#include "app/connection/connection_controller.hpp"
#include "app/ui/main/main_feed_source.hpp"

namespace qb::app {

void MainFeed::publishSpeed(const SpeedView& view) {
  // One immutable copy serves the queued call, the getter and every receiver.
  auto snapshot = std::make_shared<const SpeedView>(view);
  // Qt drops the queued call if the feed is destroyed before it runs, so the captured this cannot
  // dangle there.
  QMetaObject::invokeMethod(
      this,
      [this, snapshot] {
        _speed = snapshot;
        Q_EMIT speedChanged(snapshot);
      },
      Qt::QueuedConnection);
}

void MainFeed::publishProxyLane(const ProxyLaneState& state) {
  QMetaObject::invokeMethod(
      this,
      [this, state] {
        _proxyLane = state;
        Q_EMIT proxyLaneChanged(state);
      },
      Qt::QueuedConnection);
}

void MainFeed::publishFacts(MainFacts facts) {
  QMetaObject::invokeMethod(
      this,
      [this, facts = std::move(facts)] {
        _facts = facts;
        Q_EMIT factsChanged(_facts);
      },
      Qt::QueuedConnection);
}

MainFeedSource::MainFeedSource(ConnectionController& controller, MainFeed& feed)
    : _controller(controller), _feed(feed), _speed(controller) {
  _speedSub = _speed.listen([this](const SpeedView&, const SpeedView& next) { _feed.publishSpeed(next); });
  _feed.publishSpeed(_speed.state());
  // Without a lane nothing is published, and MainFeed::proxyLane() stays empty.
  if (const auto& lane = controller.deps().route.proxyLane) {
    _laneSub = lane->listen(
        [this](const ProxyLaneState&, const ProxyLaneState& next) { _feed.publishProxyLane(next); });
    _feed.publishProxyLane(lane->state().value());
  }
  // The directory changes with the account's fetches, which end in a new
  // view state; the setting has listeners of its own.
  _viewSub =
      controller.listen([this](const ConnectionViewState&, const ConnectionViewState&) { _sendFacts(); });
  if (const auto& settings = controller.deps().settingsController)
    _settingsSub =
        settings->observable().listen([this](const AppSettings&, const AppSettings&) { _sendFacts(); });
  _sendFacts();
}

void MainFeedSource::dispose() {
  // The listeners go before the speed controller they follow. The destructor calls this again
  // after an explicit dispose, so each step must bear a second call.
  _speedSub.cancel();
  _laneSub.cancel();
  _viewSub.cancel();
  _settingsSub.cancel();
  _speed.dispose();
}

void MainFeedSource::_sendFacts() {
  const auto& directory = _controller.directory();
  const auto& settings = _controller.deps().settingsController;
  const bool killSwitch = settings && settings->state().killSwitch;
  // Both sent values start empty, and an empty optional never equals a bool, so the first call
  // gets through even with the switch off and no directory.
  if (_sentKillSwitch == killSwitch && _sentDirectory == directory) return;
  _sentKillSwitch = killSwitch;
  _sentDirectory = directory;
  MainFacts facts;
  if (directory) facts.directory = std::make_shared<const ServerDirectory>(*directory);
  facts.killSwitch = killSwitch;
  _feed.publishFacts(std::move(facts));
}

}  // namespace qb::app
