#include "helper/platform/linux/net/host_route_pins.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/path_probe.hpp"

namespace qb::helper {

namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::int64_t metricOf(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool dottedQuadShape(std::string_view text) {
  // One to three digits per part; the value is not checked.
  int parts = 0, digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

std::vector<std::string> deduplicated(std::vector<std::string> items) {
  OrderedTextSet set;
  set.assign(items);
  return set.items();
}

}  // namespace

std::optional<PhysicalRoute> parseDefaultRoute(std::string_view ipRouteOutput) {
  std::optional<PhysicalRoute> best;
  std::int64_t bestMetric = 2147483648LL;
  for (const auto& raw : splitLines(ipRouteOutput)) {
    auto words = splitWords(raw);
    if (words.empty() || words[0] != "default") continue;
    std::optional<std::string> gateway, device;
    std::int64_t metric = 0;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "via") gateway = words[i + 1];
      if (words[i] == "dev") device = words[i + 1];
      if (words[i] == "metric") metric = metricOf(words[i + 1]);
    }
    if (!device || *device == LinuxNetwork::kTunnelInterface) continue;
    if (metric < bestMetric) {
      bestMetric = metric;
      best = PhysicalRoute{gateway, *device, std::nullopt};
    }
  }
  return best;
}

std::optional<std::string> parsePrimaryAddress(std::string_view ipAddrOutput) {
  for (const auto& raw : splitLines(ipAddrOutput)) {
    auto words = splitWords(raw);
    bool secondary = false;
    std::optional<std::size_t> inet;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "secondary") secondary = true;
      if (!inet && words[i] == "inet") inet = i;
    }
    if (secondary || !inet || *inet + 1 >= words.size()) continue;
    std::string address = words[*inet + 1].substr(0, words[*inet + 1].find('/'));
    if (dottedQuadShape(address)) return address;
  }
  return std::nullopt;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool isIpv4Address(std::string_view text) {
  // inet_pton stops at a NUL, so text after one would go unchecked.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  in_addr parsed{};
  return ::inet_pton(AF_INET, copy.c_str(), &parsed) == 1;
}

boost::asio::awaitable<std::optional<PhysicalRoute>> LinuxNetwork::physicalRoute() {
  std::vector<std::string> routeArgs{"-4", "route", "show", "default"};
  auto routes = co_await _ip(std::move(routeArgs));
  if (!routes.ok()) co_return std::nullopt;
  auto route = parseDefaultRoute(routes.stdout);
  if (!route) co_return std::nullopt;
  std::vector<std::string> addrArgs{"-4", "-o", "addr", "show", "dev", route->device, "scope", "global"};
  auto addresses = co_await _ip(std::move(addrArgs));
  if (addresses.ok()) route->source = parsePrimaryAddress(addresses.stdout);
  co_return route;
}

boost::asio::awaitable<void> LinuxNetwork::pinHostRoutes(std::set<std::string> wanted, PhysicalRoute route) {
  co_await pinHostRoutes(std::vector<std::string>(wanted.begin(), wanted.end()), std::move(route));
}

boost::asio::awaitable<void> LinuxNetwork::pinHostRoutes(std::vector<std::string> wanted,
                                                         PhysicalRoute route) {
  wanted = deduplicated(std::move(wanted));
  const std::string protocol = std::to_string(kPinProtocol);
  std::vector<std::string> stale;
  for (const auto& address : _record.pinned.items()) {
    if (std::find(wanted.begin(), wanted.end(), address) == wanted.end()) stale.push_back(address);
  }
  for (const auto& address : stale) co_await _deletePin(address);
  for (const auto& address : wanted) {
    std::vector<std::string> args{"route", "replace", address + "/32"};
    if (route.gateway) {
      args.push_back("via");
      args.push_back(*route.gateway);
    }
    args.insert(args.end(), {"dev", route.device, "proto", protocol});
    auto result = co_await _ip(std::move(args));
    if (!result.ok()) {
      std::string detail = boost::algorithm::trim_copy(result.stderr);
      boost::algorithm::replace_all(detail, address, "<address>");
      _log.warn("a host route failed (" + std::to_string(wanted.size()) + " pinned): " + detail);
    }
  }
  _record.pinned.assign(wanted);
  co_await _saveState();
}

boost::asio::awaitable<void> LinuxNetwork::_deletePin(std::string address) {
  std::vector<std::string> args{"route", "del", address + "/32", "proto", std::to_string(kPinProtocol)};
  co_await _ip(std::move(args));
}

boost::asio::awaitable<void> LinuxNetwork::unpinHostRoutes() {
  auto pinned = _record.pinned.items();
  for (const auto& address : pinned) co_await _deletePin(address);
  _record.pinned.clear();
  co_await _saveState();
}

boost::asio::awaitable<void> LinuxNetwork::_removeLeftoverPins() {
  const std::string protocol = std::to_string(kPinProtocol);
  std::vector<std::string> showArgs{"-4", "route", "show", "proto", protocol};
  auto shown = co_await _ip(std::move(showArgs));
  if (!shown.ok()) co_return;
  for (const auto& raw : splitLines(shown.stdout)) {
    auto words = splitWords(raw);
    // A route with a prefix length ("10.0.0.0/8") is no pin of ours.
    if (words.empty() || !isIpv4Address(words[0])) continue;
    co_await _deletePin(words[0]);
  }
}

boost::asio::awaitable<PathProbeResult> LinuxNetwork::probePath(int payloadSize, std::string target) {
  if (!_echoLink) throw PathProbeUnavailable("no echo link");
  co_return co_await probeThrough(*_echoLink, payloadSize, std::move(target));
}

}  // namespace qb::helper
