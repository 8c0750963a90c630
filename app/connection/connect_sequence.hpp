#pragma once

// The entry of the connect road (connect_sequence.cpp): a connect of an
// origin, the new attempt it makes, the hand-over of the session the road
// launched and the drop of one that never reached the engine, and the end of
// a session for a cause the road found (a fast connect's refused sign-in).
// It owns no state: the attempt and the session are the slot's, the road's
// run is ConnectRoad's.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/session.hpp"

namespace qb::app {

class AttemptSlot;
class ConnectRoad;
class ErrorRetries;
class RouteChoice;
class SessionEnd;
class StatusDisplay;
class StatusPipeline;

class ConnectSequence {
 public:
  struct Hooks {
    // A session's statistics ended (saved with `save`).
    std::function<void(Session& session, bool save)> endSessionStats;
  };
  struct Parts {
    AttemptSlot& slot;
    ConnectRoad& road;
    StatusPipeline& pipeline;
    StatusDisplay& display;
    ErrorRetries& retries;
    RouteChoice& routes;
    SessionEnd& ends;
  };
  ConnectSequence(const ControllerContext& ctx, Parts parts, Hooks hooks)
      : _ctx(ctx), _parts(parts), _hooks(std::move(hooks)) {}
  ConnectSequence(const ConnectSequence&) = delete;
  ConnectSequence& operator=(const ConnectSequence&) = delete;

  // Starts a connect road; an automatic start only with `autoConnect` on.
  // Completes when that road has ended, or at once when the connect is
  // dropped.
  boost::asio::awaitable<void> connect(ConnectOrigin origin);
  // A new attempt of the origin, unless a road runs (a remote disconnect's
  // block lifted, the retries cancelled, the usual way again without an
  // offer); the road's future.
  // Not a coroutine: the steps before the road happen in the caller's loop
  // step.
  boost::asio::awaitable<void> startConnect(ConnectOrigin origin);
  // The launched session becomes the current one (the one before it ends
  // its statistics, saved); one that never reached the engine goes unsaved.
  void handOver(const std::shared_ptr<Session>& session, bool killSwitch);
  void dropLaunched(const std::shared_ptr<Session>& session);
  // Ends the session the road may have handed over, for `endedBy`; a
  // failing disconnect is logged.
  boost::asio::awaitable<void> disconnectFor(SessionStop endedBy);

 private:
  const ControllerContext& _ctx;
  Parts _parts;
  Hooks _hooks;
};

}  // namespace qb::app
