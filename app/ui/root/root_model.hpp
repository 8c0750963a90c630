#pragma once

// The root view without its widgets: which top screen shows, the logged-in
// flag it publishes, the one auto-connect at launch and the foreground flag
// the controller hears. Plain C++.
//
// The privacy notice needs no answer on Linux, so the top screen is the
// login page or the main screen; the logged-in flag is the login alone.

#include <functional>

#include "app/ui/app_actions.hpp"
#include "app/ui/page_life.hpp"

namespace qb::app {

enum class TopScreen { login, main };

class RootModel {
 public:
  // `post` runs a task right after the current work, before any timer or
  // input that follows.
  using Post = std::function<void(std::function<void()>)>;
  RootModel(AppActions& actions, Post post, bool initiallyLoggedIn, bool autoConnect);

  // Once, when the root view is first shown: `foreground` is whether the
  // app is active now. Publishes the start-up login, then, when logged in
  // with auto-connect on, one connect of origin startupAutoConnect.
  void setUp(bool foreground);
  // The application became active (true) or left that state.
  void foregroundChanged(bool foreground);
  // The login page signed a user in: the main screen, no connect.
  void loggedIn() { _setLoggedIn(true); }
  // Signed out from a page above the first: every page above it goes, the
  // first becomes the login page.
  void loggedOut();

  TopScreen screen() const noexcept { return _loggedIn ? TopScreen::main : TopScreen::login; }
  bool isLoggedIn() const noexcept { return _loggedIn; }
  bool foreground() const noexcept { return _foreground; }

  // The top screen changed; every page above the first must go.
  std::function<void()> onScreenChanged;
  std::function<void()> onPopToFirst;

 private:
  void _setLoggedIn(bool loggedIn);
  void _updateForeground();

  AppActions& _actions;
  Post _post;
  bool _loggedIn;
  bool _autoConnect;
  bool _foreground = true;
  bool _setUp = false;
  PageLife _life;  // last: ends first
};

}  // namespace qb::app
