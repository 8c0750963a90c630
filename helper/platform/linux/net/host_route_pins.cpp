#include "helper/platform/linux/net/host_route_pins.hpp"

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <optional>
#include <stdexcept>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace {

std::vector<std::string> deduplicated(std::vector<std::string> items) {
  OrderedTextSet set;
  set.assign(items);
  return set.items();
}

std::vector<std::string> pinArgs(const std::string& address, const PhysicalRoute& route) {
  std::vector<std::string> args{"route", "replace", address + "/32"};
  if (route.gateway) {
    args.push_back("via");
    args.push_back(*route.gateway);
  }
  args.insert(args.end(), {"dev", route.device, "proto", std::to_string(HostRoutePins::kPinProtocol)});
  return args;
}

// Whether a line of `ip route show` (split into words) is a pin over `route`.
bool goesOver(const std::vector<std::string>& words, const PhysicalRoute& route) {
  std::optional<std::string> via;
  std::optional<std::string> dev;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "via") via = words[i + 1];
    if (words[i] == "dev") dev = words[i + 1];
  }
  return via == route.gateway && dev == route.device;
}

std::vector<std::string> dropLoopTableArgs() {
  return {"delete", "table", "inet", HostRoutePins::kLoopTable};
}

void checkGateway(const PhysicalRoute& route) {
  if (route.gateway && !isIpv4Address(*route.gateway))
    throw std::invalid_argument("not a dotted IPv4 gateway: \"" + *route.gateway + "\"");
}

}  // namespace

boost::asio::awaitable<void> deleteHostRoutePin(CommandRunner& runner, std::string address) {
  std::vector<std::string> args{"route", "del", address + "/32", "proto",
                                std::to_string(HostRoutePins::kPinProtocol)};
  co_await runIp(runner, std::move(args));
}

HostRoutePins::HostRoutePins(CommandRunner& runner, HostChangeStore& store, Log log)
    : _runner(runner), _store(store), _log(std::move(log)) {}

boost::asio::awaitable<std::optional<PhysicalRoute>> HostRoutePins::physicalRoute() {
  // Both reads side by side: the route's device is picked from every
  // device's addresses once both are in, so the connect waits for one `ip`
  // run instead of two in a row. Reads only: a read cut short leaves
  // nothing behind.
  std::vector<std::string> routeArgs{"-4", "route", "show", "default"};
  std::vector<std::string> addrArgs{"-4", "-o", "addr", "show", "scope", "global"};
  auto [routes, addresses] =
      co_await rt::whenAll(runIp(_runner, std::move(routeArgs)), runIp(_runner, std::move(addrArgs)));
  if (!routes.ok()) co_return std::nullopt;
  auto route = parseDefaultRoute(routes.output);
  if (!route) co_return std::nullopt;
  if (addresses.ok()) route->source = parsePrimaryAddressOn(addresses.output, route->device);
  co_return route;
}

boost::asio::awaitable<void> HostRoutePins::pin(std::vector<std::string> wanted, PhysicalRoute route) {
  // Every text becomes an argument of `ip route`: anything but an address
  // could be read there as a word of its own ("default", "table", ...).
  for (const auto& address : wanted) {
    if (!isIpv4Address(address))
      throw std::invalid_argument("not a dotted IPv4 address to pin: \"" + address + "\"");
  }
  checkGateway(route);
  co_await settled();
  wanted = deduplicated(std::move(wanted));
  auto& pinned = _store.record().pinned;
  std::vector<std::string> stale;
  for (const auto& address : pinned.items()) {
    if (std::find(wanted.begin(), wanted.end(), address) == wanted.end()) stale.push_back(address);
  }
  for (const auto& address : stale) co_await deleteHostRoutePin(_runner, address);
  for (const auto& address : wanted) {
    auto result = co_await runIp(_runner, pinArgs(address, route));
    if (!result.ok()) {
      std::string detail = boost::algorithm::trim_copy(result.errorOutput);
      boost::algorithm::replace_all(detail, address, "<address>");
      _log.warn("a host route failed (" + std::to_string(wanted.size()) + " pinned): " + detail);
    }
  }
  pinned.assign(wanted);
  co_await _store.save();
  // The loop table matters only once the tunnel carries traffic: it loads
  // while the VPN client dials, after the pins and their record, and the
  // tunnel's routes, the next pin change and every removal wait for it.
  auto executor = co_await boost::asio::this_coro::executor;
  _loopLoad = rt::SharedTask<void>::start(executor, _guardLoop(_life.view(), wanted));
}

boost::asio::awaitable<void> HostRoutePins::settled() {
  if (!_loopLoad) co_return;
  const auto load = *_loopLoad;
  co_await load.wait();
  if (_loopLoad && _loopLoad->sameAs(load)) _loopLoad.reset();
}

boost::asio::awaitable<void> HostRoutePins::_guardLoop(rt::LifeToken::View life,
                                                       std::vector<std::string> servers) {
  if (!life.alive()) co_return;
  std::vector<std::string> args = dropLoopTableArgs();
  if (!servers.empty()) {
    std::string list;
    for (const auto& address : servers) list += (list.empty() ? "" : ", ") + address;
    const std::string table = std::string("inet ") + kLoopTable;
    const std::string adapter = std::string("\"") + TunnelLink::kTunnelInterface + "\"";
    // One transaction: the table is made (when missing), dropped and made again.
    std::string commands = "add table " + table + "; delete table " + table + "; add table " + table +
                           "; add chain " + table +
                           " in { type filter hook input priority -5; policy accept; }" + "; add rule " +
                           table + " in iifname " + adapter + " ip saddr { " + list + " } drop";
    args = {std::move(commands)};
  }
  std::optional<std::string> failure;
  try {
    auto loaded = co_await _runner.run("nft", std::move(args));
    if (!life.alive()) co_return;
    if (!servers.empty() && !loaded.ok()) failure = boost::algorithm::trim_copy(loaded.errorOutput);
  } catch (const std::exception& e) {
    // A load that could not run is told as a refused one.
    if (!life.alive()) co_return;
    failure = e.what();
  }
  if (failure) _log.warn("the servers could not be kept out of the tunnel while a link is down: " + *failure);
}

boost::asio::awaitable<void> HostRoutePins::unpin() {
  co_await settled();
  auto pinned = _store.record().pinned.items();
  for (const auto& address : pinned) co_await deleteHostRoutePin(_runner, address);
  _store.record().pinned.clear();
  co_await _store.save();
  if (!pinned.empty()) co_await _runner.run("nft", dropLoopTableArgs());
}

boost::asio::awaitable<int> HostRoutePins::restore(PhysicalRoute route) {
  checkGateway(route);
  const auto pinned = _store.record().pinned.items();
  if (pinned.empty()) co_return 0;
  std::vector<std::string> showArgs{"-4", "route", "show", "proto", std::to_string(kPinProtocol)};
  auto shown = co_await runIp(_runner, std::move(showArgs));
  if (!shown.ok())
    throw std::runtime_error("the host routes could not be listed: " +
                             boost::algorithm::trim_copy(shown.errorOutput));
  std::map<std::string, std::vector<std::string>> present;
  for (const auto& raw : outputLines(shown.output)) {
    auto words = splitWords(raw);
    if (!words.empty() && isIpv4Address(words[0])) present[words[0]] = words;
  }
  int restored = 0;
  for (const auto& address : pinned) {
    auto it = present.find(address);
    if (it != present.end() && goesOver(it->second, route)) continue;
    auto result = co_await runIp(_runner, pinArgs(address, route));
    if (!result.ok()) {
      std::string detail = boost::algorithm::trim_copy(result.errorOutput);
      boost::algorithm::replace_all(detail, address, "<address>");
      throw std::runtime_error("a host route could not be put back: " + detail);
    }
    ++restored;
  }
  co_return restored;
}

boost::asio::awaitable<void> HostRoutePins::removeLeftovers() {
  co_await settled();
  co_await _runner.run("nft", dropLoopTableArgs());
  const std::string protocol = std::to_string(kPinProtocol);
  std::vector<std::string> showArgs{"-4", "route", "show", "proto", protocol};
  auto shown = co_await runIp(_runner, std::move(showArgs));
  if (!shown.ok()) co_return;
  for (const auto& raw : outputLines(shown.output)) {
    auto words = splitWords(raw);
    // A route with a prefix length ("10.0.0.0/8") is no pin of ours.
    if (words.empty() || !isIpv4Address(words[0])) continue;
    co_await deleteHostRoutePin(_runner, words[0]);
  }
}

}  // namespace qb::helper
