/*
 * Resolves host names to IPv4 addresses with two fallbacks, and cuts a list of entries down to one
 * per server. A resolve tries the look-up under a time limit, then the remembered answer, then the
 * table of known servers. The cache and settings live in a shared State that each running resolve
 * holds, while onePerServer is a pure function over its input.
 */
#include "helper/engine/run/server_resolution.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <exception>
#include <set>
#include <utility>

#include "qb_core/net/name_resolution.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
// Names must pass through here both when stored in KnownIps and when looked up.
std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

asio::awaitable<std::vector<std::string>> systemIpv4LookUp(std::string host) {
  auto addresses = co_await resolveHost(std::move(host), AddressFamily::ipv4);
  std::vector<std::string> texts;
  for (const auto& a : addresses)
    if (a.is_v4()) texts.push_back(a.to_string());
  co_return texts;
}

}  // namespace

// Works in two passes so that a name row may come before the address rows of its server. A server
// with addresses A and B and a name N gives N -> A, B; a name whose server has no address row is
// left out.
KnownIps knownIpsByName(const std::vector<ServerEndpoint>& table) {
  std::map<std::string, std::vector<std::string>> byServer;
  for (const auto& e : table)
    if (e.kind == EndpointKind::directIp) byServer[e.serverId].push_back(e.dial);
  KnownIps byName;
  for (const auto& e : table) {
    if (e.kind != EndpointKind::directName) continue;
    auto it = byServer.find(e.serverId);
    if (it == byServer.end()) continue;
    byName[lowerAscii(e.dial)] = it->second;
  }
  return byName;
}

const KnownIps& kKnownServerIps() {
  static const KnownIps known = knownIpsByName(builtinEndpoints());
  return known;
}

struct SystemHostResolver::State {
  LookUp lookUp;
  KnownIps knownIps;
  rt::LoopClock::duration limit;
  std::map<std::string, std::vector<std::string>> cache;
  std::vector<std::string> cacheOrder;  // oldest first

  void remember(const std::string& host, std::vector<std::string> addresses) {
    auto [it, inserted] = cache.insert_or_assign(host, std::move(addresses));
    // A refreshed name keeps its old place in cacheOrder, so eviction follows first insertion, not
    // last use. The map and the list must always hold the same names.
    if (!inserted) return;
    cacheOrder.push_back(host);
    if (cacheOrder.size() <= kCacheLimit) return;
    cache.erase(cacheOrder.front());
    cacheOrder.erase(cacheOrder.begin());
  }
};

SystemHostResolver::SystemHostResolver() : SystemHostResolver({}, kKnownServerIps()) {}

SystemHostResolver::SystemHostResolver(LookUp lookUp, KnownIps knownIps, rt::LoopClock::duration limit)
    : _state(std::make_shared<State>()) {
  _state->lookUp = lookUp ? std::move(lookUp) : LookUp(systemIpv4LookUp);
  _state->knownIps = std::move(knownIps);
  _state->limit = limit;
}

asio::awaitable<std::vector<std::string>> SystemHostResolver::resolve(std::string host) {
  // A free coroutine holding the shared state: the resolver may be gone
  // before the awaitable starts or while the look-up runs.
  return resolveWith(_state, std::move(host));
}

asio::awaitable<std::vector<std::string>> SystemHostResolver::resolveWith(std::shared_ptr<State> state,
                                                                          std::string host) {
  if (isIpv4Literal(host)) co_return std::vector<std::string>{host};
  if (isIpv6Literal(host)) co_return std::vector<std::string>{};

  std::vector<std::string> answer;
  try {
    auto found = co_await rt::tryWithTimeout(state->lookUp(host), state->limit);
    if (found) {
      // Filters again because an injected look-up may return text that is not an IPv4 address.
      for (auto& a : *found)
        if (isIpv4Literal(a)) answer.push_back(std::move(a));
    }
  } catch (...) {
    // A failed look-up falls back like an empty one; it is not logged here.
    answer.clear();
  }
  if (!answer.empty()) {
    // Only fresh answers are remembered; a fallback returned below is never written back to the
    // cache.
    state->remember(host, answer);
    co_return answer;
  }
  if (auto it = state->cache.find(host); it != state->cache.end()) co_return it->second;
  if (auto it = state->knownIps.find(lowerAscii(host)); it != state->knownIps.end()) co_return it->second;
  co_return std::vector<std::string>{};
}

std::vector<ReconnectEndpoint> onePerServer(const std::vector<ReconnectEndpoint>& entries,
                                            const std::function<bool(const ReconnectEndpoint&)>& wanted) {
  std::vector<std::string> order;
  std::map<std::string, ReconnectEndpoint> chosen;
  std::set<std::string> sawWanted;
  for (const auto& e : entries) {
    bool isWanted = wanted(e);
    auto it = chosen.find(e.serverId);
    if (it == chosen.end()) {
      order.push_back(e.serverId);
      chosen.emplace(e.serverId, e);
    } else if (isWanted && !sawWanted.contains(e.serverId)) {
      it->second = e;
    }
    // Recorded after the choice above; set earlier, it would stop the first wanted entry from
    // replacing the placeholder.
    if (isWanted) sawWanted.insert(e.serverId);
  }
  std::vector<ReconnectEndpoint> result;
  result.reserve(order.size());
  for (const auto& id : order) result.push_back(chosen.at(id));
  return result;
}

}  // namespace qb::helper
