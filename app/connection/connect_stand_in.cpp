// Until the connect road lands: a connect that hands the engine a bare
// request, so that the flows that call `connect` run end to end.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

boost::asio::awaitable<void> ConnectionController::connect(ConnectOrigin origin) {
  if (state().busy || origin == ConnectOrigin::wakeRecovery) co_return;
  auto life = _life.view();
  _publish({.busy = true});
  if (_status.state == VpnState::disconnected || _status.state == VpnState::error) _expect(VpnState::connecting);
  bool handedOver = false;
  ConnectRequest request;
  try {
    co_await _deps.engine->connect(std::move(request));
    handedOver = true;
  } catch (const std::exception&) {
    if (life.alive()) _publish({.error = ConnectError::engine});
  }
  if (!life.alive()) co_return;
  _settle(VpnState::connecting, handedOver);
  _publish({.busy = false});
}

}  // namespace qb::app
