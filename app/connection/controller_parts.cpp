#include "app/connection/controller_parts.hpp"

namespace qb::app {

ConnectionController::ConnectionController(ConnectionDeps deps)
    : _deps(std::move(deps)), _parts(std::make_unique<Parts>(*this)) {}

ConnectionController::~ConnectionController() {
  // A subclass is gone by now: its own steps of the tear-down do not run.
  if (_built && !_tornDown) tearDown();
}

}  // namespace qb::app
