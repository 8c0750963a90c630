#pragma once

// While the tunnel carries the host's traffic, a route the local network
// adds on the physical link (a DHCP server's classless static routes, a
// subnet of public addresses given to the link as its own) must not take
// traffic out of it: the main table picks the most specific route, and any
// such route beats the tunnel's split routes. So, from the tunnel's address
// to its teardown, rules before the main table decide first:
//
//   5110  user 0 looks up a table that holds only the servers' pins: the VPN
//         client reaches its servers outside the tunnel, and nobody else's
//         traffic to those addresses (one the local network's resolver may
//         have chosen) leaves there;
//   5111  the private, link-local and multicast ranges look up the main
//         table without its default route: the local network as before;
//   5112  everything else looks up a table whose one route is the tunnel's
//         gateway (IPv4) or unreachable (IPv6, as the guard routes).
//
// When the adapter goes, its route goes with it and the lookup falls through
// to the main table as before. They come after the lane rules (5100), whose
// dials stay outside the tunnel, and after the resolvers' backstops (5090).
// A later start finds what a crash left by the priorities and the tables.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/physical_route.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// The destinations of an `ip route show table main dev DEVICE` listing (IPv4
// or IPv6) that lie outside the private, link-local and multicast ranges:
// routes that would take traffic to public addresses out of that link. The
// default route and the pins (protocol 157) are not among them.
std::vector<std::string> publicRoutesOf(std::string_view ipRouteOutput);

class TunnelRouteHold {
 public:
  static constexpr int kTunnelTable = 28102;
  static constexpr int kPinTable = 28103;
  static constexpr int kOwnerPref = 5110;
  static constexpr int kLocalPref = 5111;
  static constexpr int kTunnelPref = 5112;

  TunnelRouteHold(CommandRunner& runner, const LinuxPaths& paths, Log log);
  TunnelRouteHold(const TunnelRouteHold&) = delete;
  TunnelRouteHold& operator=(const TunnelRouteHold&) = delete;

  // Puts the rules in place (or, when held already, the tunnel's route and
  // the pins anew). `router` is the tunnel's gateway (none: on-link),
  // `servers` the pinned dotted IPv4 addresses and `route` the physical
  // route they are pinned over (none: no pins yet). A refused command is
  // logged, not raised.
  boost::asio::awaitable<void> hold(std::optional<std::string> router, std::vector<std::string> servers,
                                    std::optional<PhysicalRoute> route, StepLimit limit = std::nullopt);
  // The pins of the table of its own anew, while held.
  boost::asio::awaitable<void> pinServers(std::vector<std::string> servers,
                                          std::optional<PhysicalRoute> route);
  // After a change of the routes, while held: pins a link took with it are
  // put back, and routes of the physical link that the rules hold in the
  // tunnel are logged, once a hold. Runs `ip` only after the kernel
  // announced a change.
  boost::asio::awaitable<void> check();
  // Every rule and route of the hold goes; repeatable.
  boost::asio::awaitable<void> release();
  // The start-up undo: every rule of the three priorities and both tables;
  // a failure is logged, not raised.
  boost::asio::awaitable<void> removeLeftovers();

  bool held() const { return _held; }

 private:
  // A forced batch; a failure of a line from `checkFrom` on is logged.
  boost::asio::awaitable<void> _batch(std::vector<std::string> commands, bool ipv6, const char* what,
                                      std::size_t checkFrom, StepLimit limit);
  // The commands that make the pin table hold the pins of `_servers` over
  // `_route`, from what `_pinned` says it holds; `_pinned` then says so.
  std::vector<std::string> _pinCommands();
  boost::asio::awaitable<void> _noticeOutsideRoutes();
  boost::asio::awaitable<void> _removeLeftovers();

  CommandRunner& _runner;
  const LinuxPaths& _paths;
  Log _log;
  bool _held = false;
  bool _told = false;
  // The kernel's announcements of link and route changes (IPv4 and IPv6),
  // read only when asked: a plain descriptor, bound to no event loop.
  class Announcements {
   public:
    Announcements();
    ~Announcements();
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;
    // True when something may have changed since the last call (always
    // when the announcements cannot be received or some were lost).
    bool takeChanged();

   private:
    int _fd = -1;
    bool _changed = true;
  };
  std::unique_ptr<Announcements> _watch;
  std::vector<std::string> _servers;
  std::optional<PhysicalRoute> _route;
  std::vector<std::string> _pinned;
};

}  // namespace qb::helper
