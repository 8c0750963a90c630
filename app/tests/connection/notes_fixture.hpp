#pragma once

// The controller of the harness with its session notes at work, and
// statuses made the way the engine sends them on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/settings/store_clock.hpp"

namespace qb::app::testing {

class NotesTest : public ControllerHarness {
 protected:
  ConnectionController& makeNotes() { return make(); }
  void feedNotes(const VpnStatus& status) { feed(status); }
  // A session planted as the current one, of no attempt.
  std::shared_ptr<Session> launch(DiagnosticsEntry entry = {}, SessionTuning tuning = {}) {
    auto session = std::make_shared<Session>(std::move(entry), false, std::move(tuning));
    session->generation = view().generation();
    view().setSession(session);
    return session;
  }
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
