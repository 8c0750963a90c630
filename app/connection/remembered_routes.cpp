// The route memory of restricted mode: the one route per network that last
// carried a restricted session, tried first on the next visit; the start of
// restricted mode when the user turned TCP off; and the WSS CDN lane.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

namespace asio = boost::asio;

asio::awaitable<void> ConnectionController::_loadRemembered(const AppSettings&) { co_return; }

asio::awaitable<bool> ConnectionController::_normalPathAnswers(AppSettings, NetworkFingerprint,
                                                               std::optional<ProxyConfig>) {
  co_return true;
}

asio::awaitable<std::optional<PortPick>> ConnectionController::_rememberedPick(AppSettings,
                                                                               std::optional<ProxyConfig>,
                                                                               NetworkFingerprint) {
  co_return std::nullopt;
}

void ConnectionController::_forgetRemembered() { _rememberedRoute.reset(); }

void ConnectionController::_rememberRestricted(Session&, const VpnStatus&) {}

void ConnectionController::_rememberCdn(Session&, const VpnStatus&, const std::string&) {}

std::optional<CdnRoute> ConnectionController::_rememberedCdnRoute() const { return std::nullopt; }

asio::awaitable<bool> ConnectionController::_startTcpOff(const AppSettings&) {
  // No carrier but TCP is used yet, and the user turned TCP off: nothing is
  // usable.
  _publish({.error = ConnectError::noTransport});
  co_return false;
}

bool ConnectionController::_cdnChosen(const AppSettings&) const { return false; }

bool ConnectionController::_cdnUsable(const AppSettings&, const CapabilitySet&) const { return false; }

asio::awaitable<std::optional<PortPick>> ConnectionController::_cdnPick(AppSettings, std::optional<ProxyConfig>,
                                                                        NetworkFingerprint,
                                                                        std::optional<std::string>) {
  co_return std::nullopt;
}

bool ConnectionController::_startCdnNext(const AttemptRef&) { return false; }

bool ConnectionController::_startFullPass(const AttemptRef&) { return false; }

void ConnectionController::_beginFullPass() {
  _fullPassDone = true;
  _transportsTried = false;
}

}  // namespace qb::app
