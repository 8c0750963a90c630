// The quick actions, and the controller's server label and foreground flag.

#include "app/connection/quick_actions.hpp"

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"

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
    ctl->_log("toggle: disconnect (shown " + shown + ")");
    co_await ctl->disconnect();
    co_return;
  }
  if (view.busy) {
    ctl->_log("toggle: ignored, busy (shown " + shown + ")");
    co_return;
  }
  co_await ctl->connect(ConnectOrigin::manual);
}

asio::awaitable<void> QuickActions::useServer(ServerChoice choice) {
  ConnectionController* ctl = live(_controller);
  if (!ctl || !ctl->_deps.settingsController) co_return;
  auto& settings = *ctl->_deps.settingsController;
  if (settings.state().server == choice) co_return;
  settings.update([choice](AppSettings s) {
    s.server = choice;
    return s;
  });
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
  ctl->_clearConnectedIntent();
  if (atRest(ctl->state().vpn.state)) co_return;
  // The disconnect runs on by itself after the limit: the app quits anyway.
  auto done = rt::SharedTask<bool>::start(ctl->_deps.executor,
                                          [](ConnectionController* c) -> asio::awaitable<bool> {
                                            co_await c->disconnect();
                                            co_return true;
                                          }(ctl));
  try {
    co_await rt::tryWithTimeout(done.wait(), kQuitDisconnectLimit);
  } catch (const std::exception&) {
    // a failed disconnect is no reason to stay
  }
}

std::optional<std::string> ConnectionController::serverLabel(const std::string& id) {
  for (const auto& server : _servers())
    if (server.id == id) return server.label;
  return std::nullopt;
}

void ConnectionController::setForeground(bool foreground) {
  if (_sweep) _sweep->setForeground(foreground);
}

}  // namespace qb::app
