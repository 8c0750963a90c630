#include "app/connection/controller_parts.hpp"

namespace qb::app {

ConnectionController::ConnectionController(ConnectionDeps deps)
    : _deps(std::move(deps)),
      _parts(std::make_unique<Parts>(*this)),
      _ctx(_parts->ctx),
      _fingerprintCache(_parts->fingerprintCache),
      _directories(_parts->directories),
      _display(_parts->display),
      _notes(_parts->notes),
      _slot(_parts->slot),
      _heldResume(_parts->heldResume),
      _retries(_parts->retries),
      _accounts(_parts->accounts),
      _signIn(_parts->signIn),
      _errors(_parts->errors),
      _routes(_parts->routes),
      _mtuMemory(_parts->mtuMemory),
      _road(_parts->road),
      _restricted(_parts->restricted),
      _remembered(_parts->remembered),
      _tuning(_parts->tuning),
      _mtu(_parts->mtu),
      _setup(_parts->setup),
      _pipeline(_parts->pipeline),
      _sweeps(_parts->sweeps),
      _planPath(_parts->planPath),
      _planGating(_parts->planGating),
      _lineTest(_parts->lineTest),
      _redecision(_parts->redecision),
      _experiments(_parts->experiments),
      _measures(_parts->measures),
      _stats(_parts->stats),
      _sequence(_parts->sequence),
      _ends(_parts->ends),
      _latencies(_parts->latencies),
      _testNow(_parts->testNow) {}

ConnectionController::~ConnectionController() {
  // A subclass is gone by now: its own steps of the tear-down do not run.
  if (_built && !_tornDown) tearDown();
}

}  // namespace qb::app
