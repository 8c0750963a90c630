/*
 * Answers as an engine without a helper: connect reports the engine_missing error and disconnect
 * the disconnected status, and neither throws to signal it. Both go through emit, so currentStatus
 * agrees with what listeners are told.
 */
#include "qb_core/engine/unavailable_engine.hpp"

namespace qb {

namespace asio = boost::asio;

VpnStatus UnavailableVpnEngine::missingStatus() {
  VpnStatus s;
  s.state = VpnState::error;
  s.errorCode = "engine_missing";
  s.errorMessage = "The VPN engine is not installed on this device.";
  return s;
}

void UnavailableVpnEngine::emit(VpnStatus status) {
  // Stored by copy before the argument is moved into the broadcast, which may leave it empty.
  _last = status;
  _status.emit(std::move(status));
}

// None of these suspends, so `this` cannot go away under them.
asio::awaitable<VpnStatus> UnavailableVpnEngine::currentStatus() { co_return _last; }

asio::awaitable<CapabilitySet> UnavailableVpnEngine::capabilities() { co_return CapabilitySet{}; }

asio::awaitable<void> UnavailableVpnEngine::connect(ConnectRequest) {
  emit(missingStatus());
  co_return;
}

asio::awaitable<void> UnavailableVpnEngine::disconnect() {
  emit(disconnectedStatus());
  co_return;
}

}  // namespace qb
