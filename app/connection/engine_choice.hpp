#pragma once

// The engine of one run of the app, chosen once before anything else is
// built: the helper engine when the helper service answers "isAvailable"
// with exactly true within a few seconds, else an engine that acts as the
// unavailable engine until the helper answers later (late_helper_engine.hpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

inline constexpr std::chrono::seconds kEngineChoiceLimit{5};

struct EngineChoiceOptions {
  // How the helper engine opens its link. None: the system helper's socket,
  // which `connectIpc` accepts only when it and the process serving it
  // belong to root. Tests point it at a stand-in and its owner the same way,
  // never past that check.
  helper::HelperVpnEngine::Connector connector;
  // The whole wait for the answer, the link's 3 s included: start-up waits
  // for it before the window shows, so an answer that has not come by then
  // is "not available" (later asks of the late engine have the same limit).
  rt::LoopClock::duration limit = kEngineChoiceLimit;
};

// Never fails. The helper engine that was tried and not taken is disposed;
// the engine given then is a LateHelperEngine that has not found the helper.
boost::asio::awaitable<std::shared_ptr<VpnEngine>> resolveVpnEngine(EngineChoiceOptions options = {});

}  // namespace qb::app
