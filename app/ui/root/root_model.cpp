/*
 * Combines login and application activity into what the actions hear. A login change swaps the
 * screen, is published, then updates the foreground; no foreground value goes out before setUp.
 */
#include "app/ui/root/root_model.hpp"

#include <utility>

namespace qb::app {

RootModel::RootModel(AppActions& actions, Post post, bool initiallyLoggedIn, bool autoConnect)
    : _actions(actions), _post(std::move(post)), _loggedIn(initiallyLoggedIn), _autoConnect(autoConnect) {}

void RootModel::setUp(bool foreground) {
  if (_setUp) return;
  _setUp = true;
  _foreground = foreground;
  // The flag first: the queued connect then finds the user logged in.
  _post(_life.guard([this] { _setLoggedIn(_loggedIn); }));
  if (_loggedIn && _autoConnect)
    _post(_life.guard([this] { _actions.connect(ConnectOrigin::startupAutoConnect); }));
}

void RootModel::foregroundChanged(bool foreground) {
  _foreground = foreground;
  _updateForeground();
}

void RootModel::loggedOut() {
  if (onPopToFirst) onPopToFirst();
  _setLoggedIn(false);
}

void RootModel::_setLoggedIn(bool loggedIn) {
  const bool changed = loggedIn != _loggedIn;
  _loggedIn = loggedIn;
  if (changed && onScreenChanged) onScreenChanged();
  // Sent even when nothing changed: setUp relies on this to publish the start-up value.
  _actions.publishLoggedIn(loggedIn);
  _updateForeground();
}

void RootModel::_updateForeground() {
  // An active application on the login page still counts as background.
  if (_setUp) _actions.setForeground(_foreground && _loggedIn);
}

}  // namespace qb::app
