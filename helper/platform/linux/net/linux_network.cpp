/*
 * Joins the helper's network components into one object, with most calls going straight to the
 * component that does the work. The route, pin and bring-up calls do more: they skip repeated
 * reads while a change watch stays quiet, and pass the recorded pins and their route on to the
 * tunnel route hold. Pinning therefore comes before bring-up if the hold is to get a pin route.
 * The components share one command runner and, for the most part, one change store.
 */
#include "helper/platform/linux/net/linux_network.hpp"

#include <boost/asio/this_coro.hpp>

#include "helper/util/command_limit.hpp"
#include "process/find_executable.hpp"
#include "qb_core/mtu/path_probe.hpp"

namespace qb::helper {

// Runs while `_settings` is initialised, so the DNS and DHCP components, built later, both receive
// a lookup that is not empty.
LinuxNetwork::Settings LinuxNetwork::_withDefaults(Settings settings) {
  if (!settings.programLookup) {
    settings.programLookup = [](std::string_view name) { return findExecutable(name); };
  }
  return settings;
}

// Members are initialised in the order the class declares them, whatever the order here.
// `_runner`, `_paths`, `_settings` and `_store` must stay declared ahead of the components built
// from them. `runner` must not be null, as it is dereferenced for the components.
LinuxNetwork::LinuxNetwork(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log,
                           std::string ownExecutable, std::shared_ptr<DfEchoLink> echoLink, Settings settings)
    : _runner(std::move(runner)),
      _paths(std::move(paths)),
      _settings(_withDefaults(std::move(settings))),
      _echoLink(std::move(echoLink)),
      _store(_paths, log, _settings.diskCalls),
      _pins(*_runner, _store, log),
      _lanes(*_runner, _paths, _store, log),
      _dns(*_runner, _paths, _settings.programLookup, _store, log),
      _adapter(*_runner, _paths, log),
      _dhcp(*_runner, _paths, _settings.programLookup, std::move(ownExecutable), _settings.leasePollInterval,
            log),
      _undo(*_runner, _lanes, _dns, _pins, log),
      _hold(*_runner, _paths, log) {}

// Opening the watch is tried once; if that fails, every call reads the route anew. With a watch,
// the first call still reads, because `_lastRoute` is empty, and later calls return the kept route
// until a change is announced.
boost::asio::awaitable<std::optional<PhysicalRoute>> LinuxNetwork::physicalRoute() {
  if (!_settings.routeReadsOnChange) co_return co_await _pins.physicalRoute();
  if (!_routeWatchTried) {
    _routeWatchTried = true;
    _routeWatch = RouteChangeWatch::open(co_await boost::asio::this_coro::executor);
  }
  // A change that comes while `ip` runs marks the next read again.
  if (_routeWatch && !_routeWatch->takeChanged() && _lastRoute) co_return _lastRoute;
  auto route = co_await _pins.physicalRoute();
  // No route read is not kept: it may be a failed read.
  _lastRoute = route;
  co_return route;
}

boost::asio::awaitable<void> LinuxNetwork::pinHostRoutes(std::set<std::string> wanted, PhysicalRoute route) {
  // A new set of pins has not been checked yet, so the next restore must list the routes even over
  // the same route.
  _pinsCheckedOver.reset();
  co_await _pins.pin(std::vector<std::string>(wanted.begin(), wanted.end()), route);
  _pinRoute = route;
  // The hold gets the pins from the change record, not `wanted`, so this must follow `pin()`.
  co_await _hold.pinServers(_store.record().pinned.items(), std::move(route));
}

boost::asio::awaitable<void> LinuxNetwork::unpinHostRoutes() {
  _pinsCheckedOver.reset();
  co_await _pins.unpin();
  _pinRoute.reset();
  co_await _hold.pinServers({}, std::nullopt);
}

// Returns the count from the pins' restore, or 0 when the check is skipped. For example, two calls
// over the same route with no change between them list the routes once; a different route forces a
// listing.
boost::asio::awaitable<int> LinuxNetwork::restoreHostRoutes(PhysicalRoute route) {
  if (_settings.routeReadsOnChange && !_pinWatchTried) {
    _pinWatchTried = true;
    _pinWatch = RouteChangeWatch::open(co_await boost::asio::this_coro::executor);
  }
  // Taken before the listing: a change that comes while `ip` runs marks the
  // next restore again.
  const bool changed = !_pinWatch || _pinWatch->takeChanged();
  int restored = 0;
  if (changed || _pinsCheckedOver != route) {
    // Cleared before the wait: the change mark is already taken, so if `restore()` throws, only
    // the empty value makes the next call check again.
    _pinsCheckedOver.reset();
    restored = co_await _pins.restore(route);
    // Pins put back are the helper's own change: the watch marks the next
    // restore, which then finds them in place.
    if (_pinWatch) _pinsCheckedOver = std::move(route);
  }
  co_await _hold.check();
  co_return restored;
}

boost::asio::awaitable<std::string> LinuxNetwork::routeLaneDials(std::set<std::string> destinations,
                                                                 PhysicalRoute route) {
  co_return co_await _lanes.routeDials(std::move(destinations), std::move(route));
}

boost::asio::awaitable<void> LinuxNetwork::unrouteLaneDials() { co_await _lanes.unrouteDials(); }

boost::asio::awaitable<bool> LinuxNetwork::tunnelInterfaceExists() { co_return co_await _adapter.exists(); }

boost::asio::awaitable<void> LinuxNetwork::setTunnelMac(Mac mac) { co_await _adapter.setMac(mac); }

boost::asio::awaitable<void> LinuxNetwork::startDhcp() { co_await _dhcp.start(); }

boost::asio::awaitable<std::optional<DhcpLease>> LinuxNetwork::waitForLease(std::chrono::nanoseconds limit,
                                                                            std::function<bool()> cancelled) {
  co_return co_await _dhcp.waitForLease(limit, std::move(cancelled));
}

boost::asio::awaitable<void> LinuxNetwork::stopDhcp() { co_await _dhcp.stop(); }

boost::asio::awaitable<void> LinuxNetwork::bringUp(DhcpLease lease, StepLimit limit) {
  // The loop table stands before the tunnel carries anything (it loaded
  // while the client dialled and the lease came).
  co_await _pins.settled();
  // Copied out first, because the lease is moved into the adapter on the next line.
  auto router = lease.router;
  co_await _adapter.bringUp(std::move(lease), limit);
  co_await _hold.hold(std::move(router), _store.record().pinned.items(), _pinRoute,
                      limit ? commandLimit(limit, std::chrono::nanoseconds(0)) : std::nullopt);
}

// Takes down in the reverse order of `bringUp()`: the hold goes before the adapter.
boost::asio::awaitable<void> LinuxNetwork::bringDown() {
  co_await _hold.release();
  co_await _adapter.bringDown();
}

boost::asio::awaitable<void> LinuxNetwork::setMtu(int mtu) { co_await _adapter.setMtu(mtu); }

boost::asio::awaitable<TrafficCounters> LinuxNetwork::counters() { co_return co_await _adapter.counters(); }

boost::asio::awaitable<void> LinuxNetwork::checkSetup() { co_await _dns.checkSetup(); }

boost::asio::awaitable<void> LinuxNetwork::planDns() { co_await _dns.plan(); }

boost::asio::awaitable<void> LinuxNetwork::applyDns(std::vector<std::string> servers, StepLimit limit) {
  co_await _dns.apply(std::move(servers), limit);
}

boost::asio::awaitable<void> LinuxNetwork::restoreDns() { co_await _dns.restore(); }

boost::asio::awaitable<void> LinuxNetwork::holdDns() { co_await _dns.hold(); }

boost::asio::awaitable<void> LinuxNetwork::releaseDnsHold() { co_await _dns.release(); }

boost::asio::awaitable<PathProbeResult> LinuxNetwork::probePath(int payloadSize, std::string target) {
  if (!_echoLink) throw PathProbeUnavailable("no echo link");
  co_return co_await probeThrough(*_echoLink, payloadSize, std::move(target));
}

// The start-up undo is built from the lanes, DNS and pins only, so what the hold left behind is
// removed separately, ahead of it.
boost::asio::awaitable<void> LinuxNetwork::recoverAfterCrash() {
  co_await _hold.removeLeftovers();
  co_await _undo.run();
}

// Nothing to renew on Linux: the adapter keeps its lease through recovery.
boost::asio::awaitable<void> LinuxNetwork::renewAfterRecovery() { co_return; }

}  // namespace qb::helper
