// The passive sweep's least forms until the sweep itself is here: never
// idle, and a sweep that does nothing.

#include "app/connection/connection_controller.hpp"

namespace qb::app {

bool ConnectionController::_sweepIdle() const { return false; }

boost::asio::awaitable<void> ConnectionController::_passiveSweep() { co_return; }

}  // namespace qb::app
