#pragma once

// The main window as start-up leaves it: the root view's place, showing
// whether the login or the main screen is due (by its main button's text,
// in the screens' language) and the connection's state from the latest
// snapshot. The screens themselves come with their own work.

#include <QLabel>
#include <QWidget>
#include <string>

#include "app/shell/view_state_bridge.hpp"

namespace qb::app {

class AppWindow : public QWidget {
  Q_OBJECT

 public:
  AppWindow(ViewStateBridge& bridge, QWidget* parent = nullptr);

  // The root view's input: a stored login gives the main screen.
  void showRootView(bool initiallyLoggedIn);
  // The screens' language, "en" or "ro"; the shown texts change at once.
  void setLanguage(const std::string& language);
  const std::string& language() const noexcept { return _language; }
  bool rootViewShown() const noexcept { return _rootShown; }
  bool loginScreenShown() const noexcept { return _rootShown && !_loggedIn; }
  QString stateText() const { return _state->text(); }
  QString screenText() const { return _screen->text(); }

 private:
  void _show(const ViewSnapshot& snapshot);
  void _retranslate();

  QLabel* _screen;
  QLabel* _state;
  bool _rootShown = false;
  bool _loggedIn = false;
  std::string _language = "en";
};

}  // namespace qb::app
