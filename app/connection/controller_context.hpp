#pragma once

// What a component of the connection controller may reach of it: the
// collaborators, the controller's life, the clock and the log, the view
// state (read and published), the engine's last status, the session under
// way, the attempt checks and the connect road. Beside it a component takes
// at most a few named hooks of the controller (the account checks do), so it
// can be built over a context of its own in a test.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_deps.hpp"
#include "app/connection/connection_view_state.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/session.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

// The plain disconnected status the view state starts with, the one an
// ignored automatic start shows: zero bytes and every flag false.
VpnStatus plainStatus(VpnState state, std::optional<std::string> serverId = std::nullopt);

// The engine's error shown as the view's: state `error` with `code`, the
// status's server, message and held block, and nothing else.
VpnStatus terminalStatus(const VpnStatus& status, const std::string& code);

struct ControllerContext {
  const ConnectionDeps& deps;
  // Ends when the controller is torn down; coroutines take a view of it.
  const rt::LifeToken& life;
  // The view state every screen shows, and a change of it published.
  std::function<const ConnectionViewState&()> view;
  std::function<void(const ConnectionViewState::Changes&)> publish;
  // The engine's last status (not the shown one), AttemptSlot's session.
  std::function<const VpnStatus&()> status;
  std::function<const std::shared_ptr<Session>&()> session;
  // Built and not torn down.
  std::function<bool()> mounted;
  // Advances on a disconnect, a remote disconnect and a sign-out.
  std::function<std::int64_t()> generation;
  // The attempt may still act (and dispatch to the engine).
  std::function<bool(const AttemptRef&)> mayDispatch;
  // The connect road run again for `attempt`, skipping `skip`.
  std::function<boost::asio::awaitable<void>(AttemptRef attempt, RouteSet skip)> road;

  MillisTime now() const { return deps.now(); }
  void log(std::string_view line) const { deps.writeLog(line); }
};

}  // namespace qb::app
