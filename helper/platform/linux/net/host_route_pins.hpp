#pragma once

// The host routes ("pins", routing protocol 157) that keep the VPN servers
// on the physical default route while the tunnel takes everything else.
//
// A link that goes down takes its pins with it, and until they are back the
// VPN client's packets to a server follow the tunnel's routes into the
// tunnel; the hub's NAT passes those segments on to the server, whose
// resets come back through the tunnel and reset the client's own
// connections to it, and the session times out some 20 s after the link is
// back. So while servers are pinned, the table "inet quillbarrow_loop" drops
// what comes from them through the adapter. Only that side: whatever fails
// the client's own sends (a blackhole or unreachable route below the pin,
// or a drop on the way out) ends the session at once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

// Deletes the pin of `address`; a user's route to it stays.
boost::asio::awaitable<void> deleteHostRoutePin(CommandRunner& runner, std::string address);

class HostRoutePins {
 public:
  static constexpr int kPinProtocol = 157;
  static constexpr const char* kLoopTable = "quillbarrow_loop";

  HostRoutePins(CommandRunner& runner, HostChangeStore& store, Log log);
  HostRoutePins(const HostRoutePins&) = delete;
  HostRoutePins& operator=(const HostRoutePins&) = delete;

  boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute();
  // `wanted` in the engine's order; duplicates after the first are ignored.
  // A failed route is logged, not raised. Returns once the pins and their
  // record stand; the loop table then loads on its own (see settled).
  boost::asio::awaitable<void> pin(std::vector<std::string> wanted, PhysicalRoute route);
  // Until the loop table's load the last pin started has ended. The next
  // pin, unpin and leftover removal wait for it themselves, so no load runs
  // against the drop of its table; so does the tunnel's own set-up.
  boost::asio::awaitable<void> settled();
  boost::asio::awaitable<void> unpin();
  // Puts back the recorded pins that are missing or not over `route`;
  // answers how many. Throws when the routes cannot be listed or a pin is
  // refused.
  boost::asio::awaitable<int> restore(PhysicalRoute route);
  // The start-up undo's "host route cleanup": every protocol-157 host route
  // goes, and the loop table.
  boost::asio::awaitable<void> removeLeftovers();

 private:
  // The loop table for `servers` (dotted IPv4), replaced in one load; none
  // for no servers. A refused load, or one that could not run, is logged,
  // not raised.
  // Runs on its own: it touches nothing of the pins once they are gone.
  boost::asio::awaitable<void> _guardLoop(rt::LifeToken::View life, std::vector<std::string> servers);

  CommandRunner& _runner;
  HostChangeStore& _store;
  Log _log;
  // The loop table's load the last pin started, until one who waits for it
  // sees it end.
  std::optional<rt::SharedTask<void>> _loopLoad;
  // Last: it ends first.
  rt::LifeToken _life;
};

}  // namespace qb::helper
