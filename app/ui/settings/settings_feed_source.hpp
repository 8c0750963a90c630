#pragma once

// The core thread's side of SettingsFeed, kept out of the Qt header: moc
// need not read the controller's.

#include <memory>
#include <optional>
#include <string>

#include "app/ui/settings/settings_feed.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/subscription.hpp"

namespace qb::app {

class ConnectionController;

// On the core thread: the settings, the engine's capabilities, the manual
// MTU advice, the tuning difference and the account cache into `feed`.
// Publishes the present values at once and again only when one of them
// changed. The advice is asked while manual tuning is on, at most one
// question at a time; a request during one asks once more after it.
class SettingsFeedSource {
 public:
  SettingsFeedSource(ConnectionController& controller, SettingsFeed& feed);
  ~SettingsFeedSource() { dispose(); }
  SettingsFeedSource(const SettingsFeedSource&) = delete;
  SettingsFeedSource& operator=(const SettingsFeedSource&) = delete;

  // Stops following; on the core thread, before the controller goes.
  void dispose();
  // The manual MTU advice computed again (the page opened, the app came to
  // the foreground).
  void refreshAdvice();

 private:
  struct Shared;

  void _askCapabilities();
  void _onView();
  void _onSettings();
  void _send();

  ConnectionController& _controller;
  SettingsFeed& _feed;
  std::shared_ptr<Shared> _shared;
  std::optional<AccountInfo> _cached;
  // The view state's account the cache was read for, as its cache text.
  std::optional<std::string> _cacheReadFor;
  std::optional<SettingsFacts> _sent;
  std::optional<VpnState> _lastVpn;
  rt::Subscription _viewSub;
  rt::Subscription _settingsSub;
};

}  // namespace qb::app
