#pragma once

// The core thread's side of MainFeed, kept out of the Qt header: moc need
// not read the controller's.

#include <optional>

#include "app/connection/speed_controller.hpp"
#include "app/ui/main/main_feed.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb::app {

class ConnectionController;

// On the core thread: the controller's speed (a SpeedController of its own),
// its proxy lane, its directory and the kill-switch setting into `feed`.
// Publishes the present values at once; a directory or setting is sent
// again only when it changed.
class MainFeedSource {
 public:
  MainFeedSource(ConnectionController& controller, MainFeed& feed);
  ~MainFeedSource() { dispose(); }
  MainFeedSource(const MainFeedSource&) = delete;
  MainFeedSource& operator=(const MainFeedSource&) = delete;

  // Stops following; on the core thread, before the controller goes.
  void dispose();

 private:
  void _sendFacts();

  ConnectionController& _controller;
  MainFeed& _feed;
  SpeedController _speed;
  std::optional<ServerDirectory> _sentDirectory;
  std::optional<bool> _sentKillSwitch;
  rt::Subscription _speedSub;
  rt::Subscription _laneSub;
  rt::Subscription _viewSub;
  rt::Subscription _settingsSub;
};

}  // namespace qb::app
