// The quick actions, over the controller's public face.

#include "app/connection/quick_actions.hpp"

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

bool atRest(VpnState state) { return state == VpnState::disconnected || state == VpnState::error; }

// A controller that may still act: there and mounted.
ConnectionController* live(const QuickActions::ControllerRef& ref) {
  ConnectionController* ctl = ref ? ref() : nullptr;
  return ctl && ctl->mounted() ? ctl : nullptr;
}

}  // namespace

asio::awaitable<void> QuickActions::toggle() {
  ConnectionController* ctl = live(_controller);
  if (!ctl) co_return;
  const auto& view = ctl->state();
  const std::string shown(name(view.vpn.state));
  if (!atRest(view.vpn.state)) {
    ctl->deps().writeLog("toggle: disconnect (shown " + shown + ")");
    co_await ctl->disconnect();
    co_return;
  }
  if (view.busy) {
    ctl->deps().writeLog("toggle: ignored, busy (shown " + shown + ")");
    co_return;
  }
  co_await ctl->connect(ConnectOrigin::manual);
}

asio::awaitable<void> QuickActions::useServer(ServerChoice choice) {
  ConnectionController* ctl = live(_controller);
  if (!ctl || !ctl->deps().settingsController) co_return;
  auto& settings = *ctl->deps().settingsController;
  if (settings.state().server == choice) co_return;
  try {
    settings.update([choice](AppSettings s) {
      s.server = choice;
      return s;
    });
  } catch (const PrefsWriteError& e) {
    // In force for the run all the same (the user is told); the reconnect
    // below goes to the server chosen.
    ctl->deps().writeLog("settings: save failed (" + errorTypeName(e) + ")");
  }
  const auto& view = ctl->state();
  if (view.busy || atRest(view.vpn.state)) co_return;
  co_await ctl->disconnect({.preserveIntent = true});
  // The controller may have gone while the engine disconnected.
  ctl = live(_controller);
  if (!ctl) co_return;
  co_await ctl->connect(ConnectOrigin::manual);
}

asio::awaitable<void> QuickActions::disconnectForQuit() {
  ConnectionController* ctl = live(_controller);
  if (!ctl) co_return;
  ctl->clearConnectedIntent();
  if (atRest(ctl->state().vpn.state)) co_return;
  // The disconnect runs on by itself after the limit: the app quits anyway.
  auto done =
      rt::SharedTask<bool>::start(ctl->deps().executor, [](ConnectionController* c) -> asio::awaitable<bool> {
        co_await c->disconnect();
        co_return true;
      }(ctl));
  try {
    co_await rt::tryWithTimeout(done.wait(), kQuitDisconnectLimit);
  } catch (const std::exception&) {
    // a failed disconnect is no reason to stay
  }
}

}  // namespace qb::app
