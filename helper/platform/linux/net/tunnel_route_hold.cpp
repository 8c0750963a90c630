/*
 * Builds and runs batches of `ip` commands that put policy rules and two routing tables ahead of
 * the main table, and keeps them right while the tunnel is up. Callers start with `hold`, which
 * fills the tables and adds the rules; `pinServers` and `check` do nothing to the routes until it
 * has run, and `release` undoes it. `_held`, `_told` and `_pinned` are the state these calls
 * share: what the rules, the log and the pin table are taken to hold. A netlink socket tells
 * `check` whether a fresh look is worth an `ip` call. `removeLeftovers` works from the rules `ip`
 * lists rather than from that state.
 */
#include "helper/platform/linux/net/tunnel_route_hold.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/interface_name.hpp"
#include "helper/platform/linux/net/ip_batch.hpp"
#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/platform/linux/net/tunnel_adapter.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

namespace {

// What stays with the main table (and so with the local network): the
// ranges the kill switch lets through as well.
const std::vector<std::string>& localRanges4() {
  // Each entry becomes one rule in `hold`, and `holdRuleDeletions` sizes its deletions by this
  // list. An entry must parse as a prefix, since `inLocalRanges` dereferences the result
  // unchecked.
  static const std::vector<std::string> ranges{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                               "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255/32"};
  return ranges;
}
const std::vector<std::string>& localRanges6() {
  static const std::vector<std::string> ranges{"fe80::/10", "fc00::/7", "ff00::/8"};
  return ranges;
}

// An address in network byte order with its prefix length; IPv4 uses only the first four bytes.
struct RoutePrefix {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

std::optional<RoutePrefix> parseRoutePrefix(std::string_view text) {
  RoutePrefix p;
  auto slash = text.find('/');
  // Without a slash, `find` gives npos and `substr` takes the whole text, which then counts as a
  // single host: length 32 or 128.
  std::string address(text.substr(0, slash));
  if (::inet_pton(AF_INET, address.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    p.length = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    p.length = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    int length = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The whole suffix must be a number within the family's width: "/", "/8x", "/-1" and an IPv4
    // "/33" are all refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || length < 0 || length > p.length)
      return std::nullopt;
    p.length = length;
  }
  return p;
}

// Whether all of `inner` lies within `outer`.
bool prefixWithin(const RoutePrefix& inner, const RoutePrefix& outer) {
  if (inner.family != outer.family || inner.length < outer.length) return false;
  for (int bit = 0; bit < outer.length; ++bit) {
    // Bits count from the most significant of each byte: bit 9 is in byte 1 under mask 0x40.
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((inner.bytes[bit / 8] & mask) != (outer.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool inLocalRanges(const RoutePrefix& prefix) {
  for (const auto& range : prefix.family == AF_INET ? localRanges4() : localRanges6()) {
    if (prefixWithin(prefix, *parseRoutePrefix(range))) return true;
  }
  return false;
}

// Route types whose word comes before the destination.
bool isRouteTypeWord(const std::string& word) {
  static const std::vector<std::string> types{"unicast", "unreachable", "blackhole", "prohibit",  "throw",
                                              "local",   "broadcast",   "anycast",   "multicast", "nat"};
  return std::find(types.begin(), types.end(), word) != types.end();
}

std::string prefText(int value) { return std::to_string(value); }
std::string tableText(int value) { return std::to_string(value); }

// The deletions of every rule of the hold of one family, one per rule made;
// the rule to the tunnel's table first, so that what follows is the main
// table.
std::vector<std::string> holdRuleDeletions(bool ipv6) {
  std::vector<std::string> out{"rule del pref " + prefText(TunnelRouteHold::kTunnelPref)};
  // One `rule del pref` removes one rule, and all local ranges share a priority, so it is repeated
  // per range. IPv4 gets 1 + 6 + 1 = 8 deletions; IPv6 gets 1 + 3 = 4, having no owner rule
  // because pins are IPv4 only.
  for (std::size_t i = 0; i < (ipv6 ? localRanges6() : localRanges4()).size(); ++i)
    out.push_back("rule del pref " + prefText(TunnelRouteHold::kLocalPref));
  if (!ipv6) out.push_back("rule del pref " + prefText(TunnelRouteHold::kOwnerPref));
  return out;
}

// A physical route whose words may reach `ip`, else none.
std::optional<PhysicalRoute> checkedPinRoute(std::optional<PhysicalRoute> route) {
  // A missing gateway is fine and means on-link. A refused route becomes none, which makes
  // `_pinCommands` drop the pins instead of setting them.
  if (route && ((route->gateway && !isIpv4Address(*route->gateway)) || !isPlainInterfaceName(route->device)))
    return std::nullopt;
  return route;
}

}  // namespace

std::vector<std::string> publicRoutesOf(std::string_view ipRouteOutput) {
  std::vector<std::string> out;
  for (const auto& line : outputLines(ipRouteOutput)) {
    auto words = splitWords(line);
    if (words.empty()) continue;
    std::size_t at = 0;
    if (isRouteTypeWord(words[0])) {
      // Only a route that forwards takes traffic out of the link.
      if (words[0] != "unicast") continue;
      at = 1;
    }
    if (at >= words.size() || words[at] == "default") continue;
    bool pin = false;
    // Attributes are searched as neighbouring word pairs; the bound keeps `i + 1` inside the line.
    for (std::size_t i = at + 1; i + 1 < words.size(); ++i) {
      if (words[i] == "proto" && words[i + 1] == "157") pin = true;
    }
    if (pin) continue;
    auto prefix = parseRoutePrefix(words[at]);
    if (!prefix || prefix->length == 0 || inLocalRanges(*prefix)) continue;
    out.push_back(words[at]);
  }
  return out;
}

TunnelRouteHold::Announcements::Announcements() {
  _fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (_fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Link and address changes are joined besides route changes, because they can take routes away
  // too.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(_fd);
    // With no descriptor `takeChanged` answers true, so `check` reads the tables on each call
    // instead of missing changes.
    _fd = -1;
  }
}

TunnelRouteHold::Announcements::~Announcements() {
  if (_fd >= 0) ::close(_fd);
}

bool TunnelRouteHold::Announcements::takeChanged() {
  if (_fd < 0) return true;
  // Their content does not matter; a full queue (ENOBUFS) lost some.
  std::array<char, 16 * 1024> buffer;
  // Empties the queue, so a burst of messages costs one look. ENOBUFS reports an overrun but
  // leaves the socket usable, so reading goes on; EAGAIN marks the end.
  for (;;) {
    const auto n = ::recv(_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      _changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The socket is of no more use: every later look reads.
    ::close(_fd);
    _fd = -1;
    return true;
  }
  // `_changed` starts true, so the first call reports a change even when no message has arrived.
  const bool changed = _changed;
  _changed = false;
  return changed;
}

TunnelRouteHold::TunnelRouteHold(CommandRunner& runner, const LinuxPaths& paths, Log log)
    : _runner(runner), _paths(paths), _log(std::move(log)) {}

boost::asio::awaitable<void> TunnelRouteHold::_batch(std::vector<std::string> commands, bool ipv6,
                                                     const char* what, std::size_t checkFrom,
                                                     StepLimit limit) {
  auto batch = co_await runIpBatch(_runner, _paths, std::move(commands), true, limit, ipv6);
  if (!batch.complete) {
    _log.warn(std::string(what) + ": " +
              scrubNetworkIdentity(boost::algorithm::trim_copy(batch.run.errorOutput)));
    co_return;
  }
  // Lines before `checkFrom` are clean-up deletions, which fail when there is nothing to delete
  // and are passed over. Only the first failure after them is logged.
  for (std::size_t i = checkFrom; i < batch.lines.size(); ++i) {
    if (batch.lines[i].outcome != IpBatchLine::Outcome::failed) continue;
    _log.warn(std::string(what) + ": " + scrubNetworkIdentity(batch.lines[i].error));
    co_return;
  }
}

std::vector<std::string> TunnelRouteHold::_pinCommands() {
  // Without a physical route this stays empty, so the pins in `_pinned` are all deleted.
  std::vector<std::string> wanted;
  if (_route) {
    for (const auto& server : _servers) {
      if (isIpv4Address(server)) wanted.push_back(server);
    }
  }
  std::vector<std::string> out;
  // With A and B pinned and B and C wanted, the result is: delete A, replace B, replace C. B is
  // written again because the gateway or device may have changed.
  for (const auto& server : _pinned) {
    if (std::find(wanted.begin(), wanted.end(), server) == wanted.end())
      out.push_back("route del " + server + "/32 table " + tableText(kPinTable));
  }
  for (const auto& server : wanted) {
    out.push_back("route replace " + server + "/32" + (_route->gateway ? " via " + *_route->gateway : "") +
                  " dev " + _route->device + " table " + tableText(kPinTable));
  }
  // Recorded when the commands are built, not when they succeed, so a caller has to run what it
  // gets back.
  _pinned = std::move(wanted);
  return out;
}

boost::asio::awaitable<void> TunnelRouteHold::hold(std::optional<std::string> router,
                                                   std::vector<std::string> servers,
                                                   std::optional<PhysicalRoute> route, StepLimit limit) {
  // Only checked texts become words of `ip`.
  if (router && !isIpv4Address(*router)) router.reset();
  _servers = std::move(servers);
  _route = checkedPinRoute(std::move(route));
  if (!_watch) _watch = std::make_unique<Announcements>();
  const std::string dev = TunnelLink::kTunnelInterface;
  // What an earlier hold left (a helper killed with its tunnel up) goes
  // first, since rules are not replaced but added again; then the tables,
  // then the rules that lead to them.
  std::vector<std::string> v4 = _held ? std::vector<std::string>{} : holdRuleDeletions(false);
  std::vector<std::string> v6 = _held ? std::vector<std::string>{} : holdRuleDeletions(true);
  // The deletions' count is where the batch's own commands begin, and so where failures start to
  // matter.
  const std::size_t v4From = v4.size();
  const std::size_t v6From = v6.size();
  v4.push_back("route replace default" + (router ? " via " + *router : std::string()) + " dev " + dev +
               " table " + tableText(kTunnelTable));
  for (auto& command : _pinCommands()) v4.push_back(std::move(command));
  // An IPv6 destination that reaches this table is refused at once instead of falling through to
  // the main table.
  v6.push_back("route replace unreachable default table " + tableText(kTunnelTable));
  if (!_held) {
    // Only user 0's lookups enter the pin table. It has no default route, so root's other
    // destinations go on to the next rules.
    v4.push_back("rule add uidrange 0-0 lookup " + tableText(kPinTable) + " pref " + prefText(kOwnerPref));
    for (const auto& range : localRanges4())
      v4.push_back("rule add to " + range + " lookup main suppress_prefixlength 0 pref " +
                   prefText(kLocalPref));
    v4.push_back("rule add lookup " + tableText(kTunnelTable) + " pref " + prefText(kTunnelPref));
    for (const auto& range : localRanges6())
      v6.push_back("rule add to " + range + " lookup main suppress_prefixlength 0 pref " +
                   prefText(kLocalPref));
    v6.push_back("rule add lookup " + tableText(kTunnelTable) + " pref " + prefText(kTunnelPref));
  }
  co_await _batch(std::move(v4), false, "routes the local network adds may take traffic out of the tunnel",
                  v4From, limit);
  if (!noIpv6(_paths.procSysNet))
    co_await _batch(std::move(v6), true,
                    "IPv6 routes the local network adds may take traffic out of the tunnel", v6From, limit);
  // Set after the batches: if one throws, the next `hold` starts again with the deletions and adds
  // no duplicate rules.
  _held = true;
  co_await _noticeOutsideRoutes();
}

boost::asio::awaitable<void> TunnelRouteHold::pinServers(std::vector<std::string> servers,
                                                         std::optional<PhysicalRoute> route) {
  _servers = std::move(servers);
  _route = checkedPinRoute(std::move(route));
  // Nothing reaches `ip` before a hold, and `hold` brings its own servers and route.
  if (!_held) co_return;
  auto commands = _pinCommands();
  if (!commands.empty())
    co_await _batch(std::move(commands), false, "the servers' own routes could not be set", 0, std::nullopt);
}

boost::asio::awaitable<void> TunnelRouteHold::check() {
  if (!_held) co_return;
  // This uses up the pending announcements, so the work below has to cover both the pins and the
  // outside routes.
  if (_watch && !_watch->takeChanged()) co_return;
  if (_route && !_servers.empty()) {
    std::vector<std::string> showArgs{"-4", "route", "show", "table", tableText(kPinTable)};
    auto shown = co_await runIp(_runner, std::move(showArgs));
    std::size_t present = 0;
    if (shown.ok()) {
      for (const auto& line : outputLines(shown.output)) {
        auto words = splitWords(line);
        // `ip` prints a host route without its "/32", so a pin's line starts with a bare address.
        if (!words.empty() && isIpv4Address(words[0])) ++present;
      }
    }
    // A link that went down took them with it.
    if (!shown.ok() || present < _pinned.size()) {
      // Forgetting the old pins makes `_pinCommands` give replacements only; deleting a route that
      // is already gone would be logged as a failure.
      _pinned.clear();
      co_await _batch(_pinCommands(), false, "the servers' own routes could not be put back", 0,
                      std::nullopt);
    }
  }
  co_await _noticeOutsideRoutes();
}

boost::asio::awaitable<void> TunnelRouteHold::_noticeOutsideRoutes() {
  if (_told || !_route) co_return;
  for (const char* family : {"-4", "-6"}) {
    std::vector<std::string> args{family, "route", "show", "table", "main", "dev", _route->device};
    auto shown = co_await runIp(_runner, std::move(args));
    // A failed listing counts as nothing found, and a later `check` may look again because `_told`
    // is still false.
    if (!shown.ok() || publicRoutesOf(shown.output).empty()) continue;
    _told = true;
    _log.info("routes on " + _route->device + " would take traffic out of the tunnel: held in the tunnel");
    co_return;
  }
}

boost::asio::awaitable<void> TunnelRouteHold::release() {
  // Rules go before the tables they lead to. The batch results are not looked at, so a second call
  // with nothing left to delete is harmless.
  std::vector<std::string> v4 = holdRuleDeletions(false);
  v4.push_back("route flush table " + tableText(kTunnelTable));
  v4.push_back("route flush table " + tableText(kPinTable));
  co_await runIpBatch(_runner, _paths, std::move(v4), true);
  if (!noIpv6(_paths.procSysNet)) {
    std::vector<std::string> v6 = holdRuleDeletions(true);
    v6.push_back("route flush table " + tableText(kTunnelTable));
    co_await runIpBatch(_runner, _paths, std::move(v6), true, std::nullopt, true);
  }
  _held = false;
  _told = false;
  _pinned.clear();
}

boost::asio::awaitable<void> TunnelRouteHold::removeLeftovers() {
  try {
    co_await _removeLeftovers();
  } catch (const std::exception& e) {
    _log.warn(std::string("recovery: tunnel route hold cleanup failed: ") + e.what());
  }
  // Reset after a failure as well, so the next `hold` sends its deletions and the full set of
  // rules.
  _held = false;
  _told = false;
  _pinned.clear();
}

boost::asio::awaitable<void> TunnelRouteHold::_removeLeftovers() {
  for (bool ipv6 : {false, true}) {
    if (ipv6 && noIpv6(_paths.procSysNet)) continue;
    std::vector<std::string> showArgs{ipv6 ? "-6" : "-4", "rule", "show"};
    auto shown = co_await runIp(_runner, std::move(showArgs));
    std::vector<std::string> commands;
    if (shown.ok()) {
      for (const auto& line : outputLines(shown.output)) {
        for (int value : {kOwnerPref, kLocalPref, kTunnelPref}) {
          // One deletion per listed rule clears duplicates too: two lines starting "5111:" give
          // two. The colon keeps 5111 from matching a longer number such as 51110.
          if (line.starts_with(prefText(value) + ":")) commands.push_back("rule del pref " + prefText(value));
        }
      }
    }
    // Added even when the rules could not be listed, so the tables are still emptied.
    commands.push_back("route flush table " + tableText(kTunnelTable));
    if (!ipv6) commands.push_back("route flush table " + tableText(kPinTable));
    co_await runIpBatch(_runner, _paths, std::move(commands), true, std::nullopt, ipv6);
  }
}

}  // namespace qb::helper
