#pragma once

// The connection's identity and its session (attempt_slot.cpp): the
// generation that every disconnect, remote disconnect and sign-out moves on,
// the current attempt, the session it launched, the user's standing wish to
// be connected, and what the session-end line says of the session's end.
// Only this class writes them; the flows change them through the calls
// below, named for what happened, and read them through the context.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/session.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

class ControllerTestView;

class AttemptSlot {
 public:
  // `mounted`: the controller is built and not torn down; an attempt is
  // current only while it is.
  explicit AttemptSlot(std::function<bool()> mounted) : _mounted(std::move(mounted)) {}
  AttemptSlot(const AttemptSlot&) = delete;
  AttemptSlot& operator=(const AttemptSlot&) = delete;

  // ---- the attempt --------------------------------------------------------
  std::int64_t generation() const noexcept { return _generation; }
  const AttemptRef& attempt() const noexcept { return _attempt; }
  // A new attempt of `origin` in the present generation, the current one.
  const AttemptRef& beginAttempt(ConnectOrigin origin);
  // `attempt` becomes the current one unless one is.
  void adoptAttempt(const AttemptRef& attempt);
  // Mounted, the current attempt, of the present generation, and not a
  // wake recovery.
  bool isCurrent(const AttemptRef& attempt) const;
  // The attempt may still act and dispatch to the engine. A wake-recovery
  // attempt is never current here, so its launch budget and deadline never
  // come into play.
  bool mayDispatch(const AttemptRef& attempt) const { return isCurrent(attempt); }
  // Every attempt in flight retires: the generation moves on, none is
  // current.
  void retire();
  // The generation moves on and the current attempt goes with it (a
  // reconnect follows).
  void retireKeepingCurrent();

  // ---- the session --------------------------------------------------------
  const std::shared_ptr<Session>& session() const noexcept { return _session; }
  // The launched session becomes the current one, launched with
  // `killSwitch`; answers the one before it.
  std::shared_ptr<Session> handOver(std::shared_ptr<Session> session, bool killSwitch);
  // `next` becomes the current session; answers the one before it.
  std::shared_ptr<Session> exchangeSession(std::shared_ptr<Session> next);
  // `session`, when it is the current one, is current no more: answers it,
  // else null.
  std::shared_ptr<Session> drop(const std::shared_ptr<Session>& session);
  // The kill switch the running session was launched with.
  std::optional<bool> sessionKillSwitch() const noexcept { return _sessionKillSwitch; }
  void launchedWith(bool killSwitch) noexcept { _sessionKillSwitch = killSwitch; }

  // ---- the connected intent -----------------------------------------------
  // The user's standing wish to be connected: kept (the same token while it
  // stands) with the origin of the connect that made it, or dropped.
  void keepIntent(ConnectOrigin origin);
  void clearIntent() noexcept;
  bool intended() const noexcept { return _connectedIntent != nullptr; }
  std::optional<ConnectOrigin> intentOrigin() const noexcept { return _intentOrigin; }

  // ---- the session's end ----------------------------------------------------
  // Why the session ends, for the session-end line.
  void endBy(SessionStop stop) { _endedBy = std::move(stop); }
  const std::optional<SessionStop>& endedBy() const noexcept { return _endedBy; }
  // The session came up at `at`: an end cause before it is forgotten.
  void sessionUp(MillisTime at);
  const std::optional<MillisTime>& sessionUpAt() const noexcept { return _sessionUpAt; }
  // The session's end was noted: its cause and start are forgotten.
  void sessionEndNoted() noexcept;

 private:
  // Tests read and plant the slot's fields.
  friend class ControllerTestView;

  std::function<bool()> _mounted;
  std::int64_t _generation = 0;
  AttemptRef _attempt;
  std::shared_ptr<Session> _session;
  std::optional<bool> _sessionKillSwitch;
  std::shared_ptr<const char> _connectedIntent;
  std::optional<ConnectOrigin> _intentOrigin;
  std::optional<SessionStop> _endedBy;
  std::optional<MillisTime> _sessionUpAt;
};

}  // namespace qb::app
