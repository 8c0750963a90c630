#pragma once

// While the tunnel is down and the host's DNS still names the tunnel's
// resolvers, a look-up to one of them would follow the physical default
// route and leave in the clear. Each gets a host route of type unreachable
// (routing protocol 157, as the pins) for that time, so the look-up fails at
// once. The holds are recorded in the host change record before they are
// made; a later start finds what a crash left by the protocol number.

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
  // The start-up undo: every unreachable host route of protocol 157 goes.
  boost::asio::awaitable<void> removeLeftovers();

 private:
  CommandRunner& _runner;
  HostChangeStore& _store;
  Log _log;
};

}  // namespace qb::helper
