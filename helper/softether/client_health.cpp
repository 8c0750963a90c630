/*
 * Turns process checks and command results into the marks by which the driver chooses to use, ask
 * or restart the client. It only records; starting and ending the process is left to others.
 */
#include "helper/softether/client_health.hpp"

#include <exception>
#include <string>

#include "helper/softether/vpncmd.hpp"

namespace qb::helper {

ClientHealth::ClientHealth(std::shared_ptr<ClientService> clientService, Log log)
    : _clientService(std::move(clientService)), _log(std::move(log)) {}

bool ClientHealth::clientRunning() const { return _clientService && _clientService->checkAlive(); }

std::optional<int> ClientHealth::clientPid() const {
  if (!clientRunning()) return std::nullopt;
  return _clientService->pid();
}

bool ClientHealth::checkGoneAfterTimeout() {
  bool alive = false;
  try {
    alive = clientRunning();
  } catch (const std::exception& e) {
    // A failed question is no proof of a lost client, so no mark changes.
    _log.warn(std::string("could not ask whether vpnclient runs: ") + e.what());
    return false;
  }
  if (alive) return false;
  _log.warn("vpnclient is not running any more");
  _needsRestart = true;
  _hung = false;
  _losses += 1;
  return true;
}

void ClientHealth::noteRun(const CommandResult& result) {
  if (result.cancelled) return;
  if (result.timedOut) {
    _lastTimedOut = true;
    _timeouts += 1;
    return;
  }
  // Reaching the client counts as an answer even when the command itself failed, and ends the row
  // of time-outs.
  if (vpncmdReachedClient(result.output)) {
    _lastTimedOut = false;
    _timeouts = 0;
    _lastAnswer = rt::LoopClock::now();
  } else if (result.exitCode != 0) {
    // Neither timed out nor reached the client: a restart is due, while the hung mark and the
    // time-out count stay.
    _needsRestart = true;
  }
}

}  // namespace qb::helper
