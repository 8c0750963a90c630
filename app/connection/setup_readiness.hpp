#pragma once

// A session's setup readiness (setup_readiness.cpp): after the first
// connected status, whether the session has reached the shape it was asked
// for (its connections, UDP acceleration), so that measurements do not run
// on a half-built tunnel and the screens can show that it is still setting
// up. The plan, its inputs, the timers and the end are the session's own
// fields, and only this class writes them; it reads the engine's last
// status, the capabilities the launch keeps and the view through the
// controller's context, and checks again through one hook.

#include <functional>
#include <string_view>

#include "app/connection/controller_context.hpp"
#include "app/connection/session.hpp"
#include "qb_core/engine/tuning_profile.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

class SessionLaunch;
class StatusDisplay;

class SetupReadiness {
 public:
  struct Hooks {
    // The setup checked against a status (the timers' and the start's
    // check).
    std::function<void(Session&, const VpnStatus&)> checkSetup;
  };
  struct Parts {
    const StatusDisplay& display;
    const SessionLaunch& launch;
  };
  SetupReadiness(const ControllerContext& ctx, Parts parts, Hooks hooks);
  SetupReadiness(const SetupReadiness&) = delete;
  SetupReadiness& operator=(const SetupReadiness&) = delete;

  // The first connected status: the plan, the three timers (the limit, the
  // grace for the connections' report and the UDP report), a first check.
  void startSetup(Session& session, const VpnStatus& status);
  // The setup ends complete once the status shows the planned shape; the
  // view shows "setting up" until then.
  void checkSetup(Session& session, const VpnStatus& status);
  // A changed transport, connection limit or raised count plans again.
  void replanSetup(Session& session, const VpnStatus& status);
  // Once: the timers gone, the end logged, the view and a waiter told.
  void endSetup(Session& session, bool complete);
  // The session ended before its setup did: no timer left, a waiter told
  // false, the view no longer setting up.
  void dropSetup(Session& session);

 private:
  void _planSetup(Session& session, const VpnStatus& status);
  // The profile the engine really runs, each adjustment logged.
  TuningProfile _effectiveProfile(const Session& session, const TuningProfile& profile,
                                  const VpnStatus& status);

  void _log(std::string_view line) const { _ctx.log(line); }

  const ControllerContext& _ctx;
  const StatusDisplay& _display;
  const SessionLaunch& _launch;
  Hooks _hooks;
};

}  // namespace qb::app
