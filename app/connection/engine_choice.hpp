#pragma once

// The engine of one run of the app, chosen once before anything else is
// built: the helper engine when the helper service answers "isAvailable"
// with exactly true, else the unavailable engine. A helper that starts later
// is picked up at the next start.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "helper/client/helper_vpn_engine.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::app {

struct EngineChoiceOptions {
  // How the helper engine opens its link. None: the system helper's socket,
  // which `connectIpc` accepts only when it and the process serving it
  // belong to root. Tests point it at a stand-in and its owner the same way,
  // never past that check.
  helper::HelperVpnEngine::Connector connector;
  // The whole wait for the answer, by default the link's 3 s and the call's
  // 60 s; an answer that has not come by then is "not available".
  rt::LoopClock::duration limit =
      helper::HelperClient::kConnectLimit + helper::HelperClient::kDefaultCallLimit;
};

// Never fails. The helper engine that was tried and not taken is disposed.
boost::asio::awaitable<std::shared_ptr<VpnEngine>> resolveVpnEngine(EngineChoiceOptions options = {});

}  // namespace qb::app
