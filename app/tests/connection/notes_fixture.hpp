#pragma once

// The controller with its session notes at work (no step recorded in their
// place), over the scripted engine of the controller tests, with statuses
// made the way the engine sends them on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "app/tests/connection/controller_fixture.hpp"
#include "qb_core/settings/store_clock.hpp"

namespace qb::app::testing {

class NotesController : public ConnectionController {
 public:
  using ConnectionController::ConnectionController;

  using ConnectionController::_endedBy;
  using ConnectionController::_onEngineStatus;
  using ConnectionController::_planRun;
  using ConnectionController::_session;
  using ConnectionController::_sessionUpAt;

  std::shared_ptr<Session> launch(DiagnosticsEntry entry = {}, SessionTuning tuning = {}) {
    _session = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
    _session->generation = _generation;
    return _session;
  }

  std::vector<std::string> accelKeys;

 protected:
  void _recordAccelPressure(PlanRun& run, const std::string& key) override {
    accelKeys.push_back(key);
    ConnectionController::_recordAccelPressure(run, key);
  }
};

class NotesTest : public ControllerTest {
 protected:
  NotesController& makeNotes() {
    notes = std::make_unique<NotesController>(deps);
    notes->build();
    qb::testing::settle(io);
    return *notes;
  }
  void feedNotes(const VpnStatus& status) { notes->_onEngineStatus(status); }
  void wait(std::chrono::milliseconds d) { qb::testing::advance(io, d); }

  std::size_t countLines(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(log->lines.begin(), log->lines.end(),
                      [&](const auto& line) { return std::string_view(line).starts_with(prefix); }));
  }
  std::vector<std::string> linesStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log->lines)
      if (std::string_view(line).starts_with(prefix)) out.push_back(line);
    return out;
  }

  std::unique_ptr<NotesController> notes;
};

// A connected status sampled now on the manual clock.
inline VpnStatus connectedNow(std::optional<std::int64_t> connections = std::nullopt,
                              std::optional<bool> udpActive = std::nullopt) {
  VpnStatus s;
  s.state = VpnState::connected;
  s.serverId = "buc-1";
  s.sampledAt = storeWallNow();
  s.connections = connections;
  s.udpActive = udpActive;
  return s;
}

// A manual-mode record with the given profile on the TCP transport.
inline DiagnosticsEntry manualEntry(TuningProfile profile, std::string transport = "tcp") {
  DiagnosticsEntry e;
  e.automatic = false;
  e.profile = profile;
  e.transport = std::move(transport);
  return e;
}

}  // namespace qb::app::testing
