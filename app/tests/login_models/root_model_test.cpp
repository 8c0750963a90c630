// The root view's model: the logged-in flag published before the queued
// auto-connect, one connect only at launch, the foreground flag, and the
// sign-out from a page above the first.

#include "app/ui/root/root_model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "app/tests/login_models/fake_actions.hpp"

namespace qb::app {
namespace {

// Stands in for the event loop: the model's posted tasks collect in `queue` until runQueue().
// `actions` and `queue` are declared before the model, which is built from them, and so outlive
// it.
struct Root {
  explicit Root(bool loggedIn, bool autoConnect)
      : model(
            actions, [this](std::function<void()> task) { queue.push_back(std::move(task)); }, loggedIn,
            autoConnect) {}
  void runQueue() {
    // Runs until the queue is empty, so tasks posted by a running task are carried out in the same
    // call.
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
  fake::Actions actions;
  std::deque<std::function<void()>> queue;
  RootModel model;
};

using Calls = std::vector<std::string>;

TEST(RootModel, LaunchPublishesTheLoginThenConnectsOnceWhenAutoConnectIsOn) {
  struct Case {
    bool loggedIn;
    bool autoConnect;
    bool foreground;
    Calls calls;
  };
  // The columns are logged in, auto-connect, window in front, and the expected calls. In the last
  // row auto-connect is ignored without a login, and the controller hears "background" although
  // the window is in front.
  const Case cases[] = {
      {true, true, true, {"loggedIn true", "foreground", "connect startupAutoConnect"}},
      // Started hidden in the tray: the same connect, in the background.
      {true, true, false, {"loggedIn true", "background", "connect startupAutoConnect"}},
      {true, false, true, {"loggedIn true", "foreground"}},
      {false, true, true, {"loggedIn false", "background"}},
  };
  for (const auto& c : cases) {
    Root r(c.loggedIn, c.autoConnect);
    r.model.setUp(c.foreground);
    EXPECT_TRUE(r.actions.calls.empty());  // queued, right after the current work
    r.runQueue();
    // A repeated setUp() must add nothing; otherwise the calls would appear twice and the app
    // would connect again.
    r.model.setUp(c.foreground);  // once
    r.runQueue();
    EXPECT_EQ(r.actions.calls, c.calls);
    EXPECT_EQ(r.model.screen(), c.loggedIn ? TopScreen::main : TopScreen::login);
  }
}

TEST(RootModel, ASignInShowsTheMainScreenWithoutAConnect) {
  Root r(false, true);
  int rebuilt = 0;
  r.model.onScreenChanged = [&] { ++rebuilt; };
  r.model.setUp(true);
  r.runQueue();
  r.actions.calls.clear();
  // Auto-connect is on in this test, yet no connect follows: it belongs to launch, not to a later
  // sign-in.
  r.model.loggedIn();
  r.runQueue();
  EXPECT_EQ(r.model.screen(), TopScreen::main);
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(r.actions.calls, (Calls{"loggedIn true", "foreground"}));
}

TEST(RootModel, SignOutFromAPushedPageReturnsToTheLoginPage) {
  Root r(true, false);
  std::vector<std::string> order;
  r.model.onPopToFirst = [&] { order.push_back("pop"); };
  r.model.onScreenChanged = [&] { order.push_back("screen"); };
  r.model.setUp(true);
  r.runQueue();
  r.actions.calls.clear();
  r.model.loggedOut();
  // The pushed pages go first and the screen changes afterwards. Both happen inside loggedOut(),
  // with no queued task to run.
  EXPECT_EQ(order, (std::vector<std::string>{"pop", "screen"}));
  EXPECT_EQ(r.model.screen(), TopScreen::login);
  EXPECT_EQ(r.actions.calls, (Calls{"loggedIn false", "background"}));
}

TEST(RootModel, TheControllerHearsTheForegroundOnlyWhileLoggedIn) {
  Root r(true, false);
  r.model.setUp(true);
  r.runQueue();
  r.actions.calls.clear();
  r.model.foregroundChanged(false);
  r.model.foregroundChanged(true);
  r.model.loggedOut();
  r.model.foregroundChanged(true);
  // The first two changes pass through as they are. The sign-out adds "loggedIn false" and
  // "background", and the window coming forward after it is still reported as "background".
  EXPECT_EQ(r.actions.calls,
            (Calls{"background", "foreground", "loggedIn false", "background", "background"}));
}

}  // namespace
}  // namespace qb::app
