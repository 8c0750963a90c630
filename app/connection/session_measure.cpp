// The quick test after a connect: one short throughput test through the
// fresh tunnel, with the CPU load of the VPN processes while it ran.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

namespace asio = boost::asio;

asio::awaitable<void> ConnectionController::_measure(std::shared_ptr<Session> /*session*/, bool /*duringSetup*/) {
  co_return;
}

}  // namespace qb::app
