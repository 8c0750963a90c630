#pragma once

// What the main screen reads besides the view state, carried from the core
// thread to the GUI thread as the view state is (ViewStateBridge): the live
// speed, the proxy lane's state, the server directory in memory and the
// kill-switch setting. MainFeedSource (main_feed_source.hpp) follows them
// on the core thread; MainFeed lives on the GUI thread and signals each new
// value there.

#include <QObject>
#include <memory>
#include <optional>

#include "qb_core/proxy/proxy_lane.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/speed/speed_meter.hpp"

namespace qb::app {

struct MainFacts {
  // Null while no directory is cached.
  std::shared_ptr<const ServerDirectory> directory;
  bool killSwitch = false;
};

using SpeedSnapshot = std::shared_ptr<const SpeedView>;

class MainFeed : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // From any thread; the signals fire on the GUI thread.
  void publishSpeed(const SpeedView& view);
  void publishProxyLane(const ProxyLaneState& state);
  void publishFacts(MainFacts facts);

  // The last values the GUI thread received.
  const SpeedSnapshot& speed() const noexcept { return _speed; }
  const std::optional<ProxyLaneState>& proxyLane() const noexcept { return _proxyLane; }
  const MainFacts& facts() const noexcept { return _facts; }

 Q_SIGNALS:
  void speedChanged(const qb::app::SpeedSnapshot& speed);
  void proxyLaneChanged(const qb::ProxyLaneState& state);
  void factsChanged(const qb::app::MainFacts& facts);

 private:
  SpeedSnapshot _speed;
  std::optional<ProxyLaneState> _proxyLane;
  MainFacts _facts;
};

}  // namespace qb::app
