#pragma once

// The life of one session after its connect started it: announce it, engage
// or lift the kill switch, connect, stay connected until stopped, then
// decide whether the block stays, tear the host down and publish the final
// status. Nobody awaits the run; a stop waits for its end.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/attempt_result.hpp"
#include "helper/engine/session/session.hpp"

namespace qb::helper {

struct RunCallbacks {
  // Forgets the session as the engine's current one, when it still is.
  std::function<void(const std::shared_ptr<Session>&)> forget;
  // Runs a session that carries an Automatic plan in place of the ordinary
  // run: a result ends it in error, none ends it without one.
  std::function<boost::asio::awaitable<std::optional<AttemptResult>>(std::shared_ptr<Session>)> runPlan;
};

boost::asio::awaitable<void> runSession(EngineContext& ctx, std::shared_ptr<Session> session,
                                        RunCallbacks callbacks);

}  // namespace qb::helper
