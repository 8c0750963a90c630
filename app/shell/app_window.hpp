#pragma once

// The main window as start-up leaves it: the root view's place, showing
// whether the login or the main screen is due and the connection's state
// from the latest snapshot. The screens themselves come with their own
// work.

#include <QLabel>
#include <QWidget>

#include "app/shell/view_state_bridge.hpp"

namespace qb::app {

class AppWindow : public QWidget {
  Q_OBJECT

 public:
  AppWindow(ViewStateBridge& bridge, QWidget* parent = nullptr);

  // The root view's input: a stored login gives the main screen.
  void showRootView(bool initiallyLoggedIn);
  bool rootViewShown() const noexcept { return _rootShown; }
  bool loginScreenShown() const noexcept { return _rootShown && !_loggedIn; }
  QString stateText() const { return _state->text(); }

 private:
  void _show(const ViewSnapshot& snapshot);

  QLabel* _screen;
  QLabel* _state;
  bool _rootShown = false;
  bool _loggedIn = false;
};

}  // namespace qb::app
