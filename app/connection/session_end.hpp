#pragma once

// How the app ends or renews a session (session_end.cpp): `disconnect`, with
// or without the user's wish to stay connected; the reconnect for a new MTU;
// the automatic connect for a block that the helper holds after a restart of
// its own; what turning the kill switch off does while the block holds the
// traffic; and what a sign-out or a remote disconnect ends beside the
// session. It owns no state: the generation, the attempt, the intent and the
// end cause are the slot's, changed through its calls.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

class AttemptSlot;
class ConnectRoad;
class ConnectSequence;
class ErrorRetries;
class HeldResume;
class MtuMemory;
class PlanPath;
class RestrictedMode;
class RouteChoice;
class SignIn;
class StatusDisplay;
class StatusPipeline;

class SessionEnd {
 public:
  struct Parts {
    AttemptSlot& slot;
    ConnectSequence& sequence;
    ConnectRoad& road;
    StatusPipeline& pipeline;
    StatusDisplay& display;
    ErrorRetries& retries;
    RouteChoice& routes;
    RestrictedMode& restricted;
    PlanPath& planPath;
    HeldResume& heldResume;
    SignIn& signIn;
    MtuMemory& mtuMemory;
  };
  SessionEnd(const ControllerContext& ctx, Parts parts) : _ctx(ctx), _parts(parts) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Ends the session: retires every attempt in flight, cancels the retries
  // and the plan, ends restricted mode, then asks the engine. Without
  // `preserveIntent` the user's wish to stay connected goes too; with it the
  // current attempt stays current (a reconnect follows). Fails only when the
  // engine's disconnect fails, after the view state is settled.
  struct DisconnectOptions {
    std::optional<SessionStop> endedBy = std::nullopt;
    bool preserveIntent = false;
  };
  boost::asio::awaitable<void> disconnect(DisconnectOptions options);
  // The user reconnect from a blocked state belongs to a store build; here
  // it returns at once.
  boost::asio::awaitable<void> reconnect();
  // Disconnects keeping the intent and connects again, unless a user action
  // moved the generation meanwhile or the helper gave the session to another
  // client. Without `trial` it is the run's one reconnect for a learned MTU.
  boost::asio::awaitable<void> reconnectForMtu(bool trial = false);

  // A helper that restarted holding the block: at most 3 automatic connects
  // in any 10 minutes.
  void resumeHeldBlock(const VpnStatus& status);
  // The settings handler: a kill switch turned off under the block lifts
  // it.
  void onSettingsChanged(const AppSettings& previous, const AppSettings& next);
  // A new connect once the settings store has the kill switch off, so that
  // it carries the new setting.
  boost::asio::awaitable<void> connectWhenKillSwitchSaved();

  // The user test's and the Automatic budget's fields, cleared when shown.
  void clearUserTestView();
  // A running plan stopped and forgotten, restricted mode ended, its offer
  // forgotten: nothing automatic follows a sign-out or a remote disconnect.
  void endAutomaticAndRestricted();

 private:
  const ControllerContext& _ctx;
  Parts _parts;
};

}  // namespace qb::app
