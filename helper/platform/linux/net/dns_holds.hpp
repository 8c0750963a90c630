#pragma once

// While the tunnel is down and the host's DNS still names the tunnel's
// resolvers, a look-up to one of them would follow the physical default
// route and leave in the clear. Each gets a host route of type unreachable
// (routing protocol 157, as the pins) for that time, so the look-up fails at
// once. The holds are recorded in the host change record before they are
// made; a later start finds what a crash left by the protocol number.
//
// That hold comes only once the helper notices the loss; before it the
// tunnel's routes are already gone. So for as long as the host's DNS names
// them (from the first apply to the teardown), each resolver also has a
// backstop below the tunnel's route: a rule looks it up in the main table
// without its default route (through the tunnel's split routes while they
// stand), and the next rule sends it to a table of its own whose unreachable
// host route is all that is left when they vanish. The physical default
// route is never its fall-back.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class DnsHolds {
 public:
  DnsHolds(CommandRunner& runner, HostChangeStore& store, Log log);
  DnsHolds(const DnsHolds&) = delete;
  DnsHolds& operator=(const DnsHolds&) = delete;

  // An unreachable host route for each IPv4 or IPv6 address of `servers`;
  // a refused one is logged, not raised.
  boost::asio::awaitable<void> hold(std::vector<std::string> servers);
  // Deletes every recorded hold; one already gone is no error.
  boost::asio::awaitable<void> release();
  // The start-up undo: every unreachable host route of protocol 157 goes,
  // and every backstop rule and route.
  boost::asio::awaitable<void> removeLeftovers();

  // The backstop of each IPv4 or IPv6 address of `servers` not yet backed,
  // recorded before it is made; a refused one is logged, not raised.
  boost::asio::awaitable<void> backstop(const std::vector<std::string>& servers);
  // Removes every recorded backstop; one already gone is no error. Throws
  // when one could not be removed (after trying all), and keeps it recorded.
  boost::asio::awaitable<void> removeBackstops();

  static constexpr int kBackstopTable = 28101;
  // The rule through the main table without its default route, and the one
  // to the backstop table; before the lane rules (5100) and the main table.
  static constexpr int kThroughTunnelPref = 5090;
  static constexpr int kBackstopPref = 5091;

 private:
  CommandRunner& _runner;
  HostChangeStore& _store;
  Log _log;
};

}  // namespace qb::helper
