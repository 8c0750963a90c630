#pragma once

// How the VPN client process is doing, as the driver learns it: whether it
// must be started again, whether it hung, how many runs in a row timed out
// and when it last answered. The command queue notes every finished run; the
// other parts of the driver mark what they find out.

#include <cstdint>
#include <memory>
#include <optional>

#include "helper/softether/client_service.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

class ClientHealth {
 public:
  // `clientService` may be null where nothing asks whether the client runs.
  ClientHealth(std::shared_ptr<ClientService> clientService, Log log);

  // Whether the helper's own client process runs.
  bool clientRunning() const;
  // The process id of the helper's own client while it runs.
  std::optional<int> clientPid() const;
  const Log& log() const noexcept { return _log; }
  // After a run that timed out: true when the client process has gone, which
  // marks it lost (a restart is needed, it did not hang).
  bool checkGoneAfterTimeout();
  // Counts every run that ended on its own (not cancelled).
  void noteRun(const CommandResult& result);

  // The lost-client mark: the client must be started again before its next use.
  bool needsRestart() const noexcept { return _needsRestart; }
  // The client stopped answering: it is ended, not asked, before a restart.
  bool hung() const noexcept { return _hung; }
  bool lastTimedOut() const noexcept { return _lastTimedOut; }
  // Runs in a row that timed out.
  int timeouts() const noexcept { return _timeouts; }
  std::optional<rt::LoopClock::time_point> lastAnswer() const noexcept { return _lastAnswer; }
  // One more each time the process was found gone: what others knew of the
  // old process no longer holds once it changes.
  std::uint64_t losses() const noexcept { return _losses; }

  // Needs a restart; `hung` says whether it stopped answering.
  void markLost(bool hung) {
    _needsRestart = true;
    _hung = hung;
  }
  // Needs a restart; whether it hung stays as known.
  void markRestartNeeded() { _needsRestart = true; }
  // It answered its adapter list again.
  void clearRestartNeeded() { _needsRestart = false; }
  // Its process has ended.
  void clearHung() { _hung = false; }

 private:
  std::shared_ptr<ClientService> _clientService;
  Log _log;
  bool _needsRestart = false;
  bool _hung = false;
  bool _lastTimedOut = false;
  int _timeouts = 0;
  std::optional<rt::LoopClock::time_point> _lastAnswer;
  std::uint64_t _losses = 0;
};

}  // namespace qb::helper
