// The entry of the connect road (ConnectSequence): the connect, a new
// attempt, the hand-over of the launched session. The road itself is
// ConnectRoad's (connect_road.hpp); the account check beside a fast connect,
// the stale directory wait and the manual proxy are SignIn's.

#include "app/connection/connect_sequence.hpp"

#include <utility>

#include "app/connection/attempt_slot.hpp"
#include "app/connection/connect_road.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/route_choice.hpp"
#include "app/connection/session_end.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_pipeline.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> noRoad() { co_return; }

}  // namespace

asio::awaitable<void> ConnectSequence::connect(ConnectOrigin origin) {
  if (origin == ConnectOrigin::wakeRecovery) co_return;
  if (origin == ConnectOrigin::startupAutoConnect && !_ctx.deps.settingsStore().load().autoConnect) co_return;
  co_await startConnect(origin);
}

asio::awaitable<void> ConnectSequence::startConnect(ConnectOrigin origin) {
  if (_ctx.view().busy) return noRoad();
  const AttemptRef attempt = _parts.slot.beginAttempt(origin);
  // An explicit connect lifts the block a remote disconnect left.
  _parts.pipeline.clearRemoteDisconnect();
  _parts.retries.cancelRetries();
  _parts.routes.startConnect();
  if (_ctx.view().mode != ConnectMode::normal || _ctx.view().offer)
    _ctx.publish({.mode = ConnectMode::normal, .offer = kClear});
  return _parts.road.connect(attempt, {});
}

void ConnectSequence::handOver(const std::shared_ptr<Session>& session, bool killSwitch) {
  if (const auto& previous = _parts.slot.session()) _hooks.endSessionStats(*previous, true);
  _parts.slot.handOver(session, killSwitch);
  _parts.display.handOver();
}

void ConnectSequence::dropLaunched(const std::shared_ptr<Session>& session) {
  if (auto dropped = _parts.slot.drop(session)) _hooks.endSessionStats(*dropped, false);
}

// ---- the fast connect's stop when its parallel sign-in is refused -----------

asio::awaitable<void> ConnectSequence::disconnectFor(SessionStop endedBy) {
  auto log = _ctx.deps.log;
  SessionEnd::DisconnectOptions options{.endedBy = std::move(endedBy)};
  try {
    co_await _parts.ends.disconnect(std::move(options));
  } catch (const std::exception& e) {
    if (log) log->write("fast connect: the disconnect failed (" + errorTypeName(e) + ")");
  }
}

}  // namespace qb::app
