// The network fingerprint of the connect road: the providers it reads and the
// cache with its joined lookups (NetworkFingerprints).

#include "app/connection/network_fingerprints.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "app/connection/fingerprint_providers.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/stats/interface_names.hpp"
#include "qb_core/stats/public_ip.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// How long a stored fingerprint answers for its key without a new lookup.
constexpr std::chrono::seconds kFingerprintLife{600};
// The longest wait of a launch for the lookups in flight.
constexpr std::chrono::seconds kFingerprintWait{3};

asio::awaitable<std::string> interfaceSetFrom(InterfaceNamesFn names) {
  const std::vector<std::string> list = co_await names();
  co_return interfaceSetKey(list);
}

// The names and the address are asked at once; a listing that fails counts
// as no interface, a lookup that fails as no address.
asio::awaitable<NetworkFingerprint> fingerprintFrom(InterfaceNamesFn names, PublicIpFn publicIp,
                                                    std::optional<ProxyConfig> proxy) {
  const bool viaProxy = proxy.has_value();
  // Named: g++ 12 destroys a temporary twice inside a co_await expression.
  const auto ex = co_await asio::this_coro::executor;
  auto address = rt::SharedTask<std::optional<std::string>>::start(ex, publicIp(std::move(proxy)));
  std::vector<std::string> list;
  try {
    list = co_await names();
  } catch (const std::exception&) {
  }
  std::optional<std::string> ip;
  try {
    ip = co_await address.wait();
  } catch (const std::exception&) {
  }
  co_return NetworkFingerprint{classifyTransport(list), NetworkFingerprint::prefixOf(ip), viaProxy};
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(',', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

constexpr std::string_view kNoLookupLine =
    "fingerprint: no lookup while the tunnel may be up, network not known on these interfaces";

}  // namespace

FingerprintProviders fingerprintProvidersOver(InterfaceNamesFn names, PublicIpFn publicIp) {
  // Each call hands its captures to a free coroutine: the function object
  // may be gone before the lookup ends.
  FingerprintProviders p;
  p.interfaceSet = [names] { return interfaceSetFrom(names); };
  p.fingerprint = [names, publicIp](std::optional<ProxyConfig> proxy) {
    return fingerprintFrom(names, publicIp, std::move(proxy));
  };
  return p;
}

FingerprintProviders hostFingerprintProviders(HttpClientFactory factory) {
  return fingerprintProvidersOver([]() { return activeInterfaceNames(); },
                                  [factory = std::move(factory)](std::optional<ProxyConfig> proxy) {
                                    return lookupPublicIp(std::move(proxy), factory);
                                  });
}

NetworkFingerprint fingerprintWithoutLookup(const std::optional<std::string>& interfaceSet,
                                            const std::optional<ProxyConfig>& proxy) {
  Transport transport = Transport::unknown;
  if (interfaceSet && !interfaceSet->empty()) transport = classifyTransport(splitAtCommas(*interfaceSet));
  return NetworkFingerprint{transport, std::nullopt, proxy.has_value()};
}

NetworkFingerprint fingerprintWhileTunnelUp(const std::optional<NetworkFingerprint>& cached, VpnState state,
                                            const std::optional<std::string>& interfaceSet,
                                            const std::optional<ProxyConfig>& proxy,
                                            const std::optional<NetworkFingerprint>& sessionFingerprint) {
  if (state == VpnState::connected && cached && sessionFingerprint && *cached == *sessionFingerprint)
    return *cached;
  return fingerprintWithoutLookup(interfaceSet, proxy);
}

rt::SharedTask<NetworkFingerprint> NetworkFingerprints::fingerprint(const std::optional<ProxyConfig>& proxy) {
  return rt::SharedTask<NetworkFingerprint>::start(_deps.executor, fingerprintOf(proxy));
}

asio::awaitable<NetworkFingerprint> NetworkFingerprints::fingerprintOf(std::optional<ProxyConfig> proxy) {
  auto life = _life.view();
  const FingerprintProviders providers = _deps.fingerprints;
  const NetworkFingerprint fallback{Transport::unknown, std::nullopt, proxy.has_value()};
  // 1. The key; none when the set cannot be read.
  std::optional<std::string> set;
  try {
    if (!providers.interfaceSet) throw std::runtime_error("no interface set");
    set = co_await providers.interfaceSet();
  } catch (const std::exception&) {
  }
  if (!life.alive()) co_return fallback;
  std::optional<std::string> key;
  if (set) key = *set + (proxy ? "|proxy" : "|direct");
  // 3. A fresh entry answers before anything else, the tunnel state too.
  std::optional<NetworkFingerprint> cached;
  if (key) {
    if (auto it = _fingerprints.find(*key); it != _fingerprints.end()) {
      cached = it->second.fp;
      const MillisTime now = _now();
      if (now >= it->second.at && now - it->second.at < kFingerprintLife) co_return it->second.fp;
    }
  }
  // 4. A lookup now could go through the tunnel and name its exit.
  if (const Tunnel tunnel = _tunnel();
      tunnel.sessionOpen || !(tunnel.state == VpnState::disconnected || tunnel.state == VpnState::error)) {
    NetworkFingerprint fp =
        fingerprintWhileTunnelUp(cached, tunnel.state, set, proxy, tunnel.sessionFingerprint);
    if (!fp.publicPrefix) _deps.writeLog(kNoLookupLine);
    co_return fp;
  }
  // 5. Joined to the lookup in flight for this key.
  if (key) {
    if (auto it = _fingerprintLookups.find(*key); it != _fingerprintLookups.end()) {
      auto joined = it->second;
      co_return co_await joined.wait();
    }
  }
  // 6, 7. A new lookup, registered under its key until it ends.
  auto lookup = rt::SharedTask<NetworkFingerprint>::start(
      _deps.executor, _lookupFingerprint(providers.fingerprint, proxy, key, fallback));
  if (key) _fingerprintLookups.insert_or_assign(*key, lookup);
  NetworkFingerprint fp = co_await lookup.wait();
  if (key && life.alive()) {
    // Only its own entry: a newer lookup under the same key stays.
    if (auto it = _fingerprintLookups.find(*key);
        it != _fingerprintLookups.end() && it->second.sameAs(lookup))
      _fingerprintLookups.erase(it);
  }
  co_return fp;
}

asio::awaitable<NetworkFingerprint> NetworkFingerprints::_lookupFingerprint(
    FingerprintProviders::FingerprintFn lookup, std::optional<ProxyConfig> proxy,
    std::optional<std::string> key, NetworkFingerprint fallback) {
  auto life = _life.view();
  NetworkFingerprint fp = fallback;
  try {
    if (!lookup) throw std::runtime_error("no fingerprint provider");
    fp = co_await lookup(std::move(proxy));
  } catch (const std::exception&) {
    co_return fallback;
  }
  // Only a known network is kept, and only by a controller still there.
  if (key && fp.publicPrefix && life.alive()) remember(*key, _now(), fp);
  co_return fp;
}

asio::awaitable<void> NetworkFingerprints::fingerprintLookupsDone() {
  if (_fingerprintLookups.empty()) co_return;
  std::vector<rt::SharedTask<NetworkFingerprint>> lookups;
  for (const auto& [key, lookup] : _fingerprintLookups) lookups.push_back(lookup);
  // All of them together, at most 3 s; a lookup that fails counts as done.
  const auto deadline = rt::LoopClock::now() + kFingerprintWait;
  for (const auto& lookup : lookups) {
    const auto left = deadline - rt::LoopClock::now();
    if (left <= rt::LoopClock::duration::zero()) co_return;
    try {
      co_await rt::tryWithTimeout(lookup.wait(), left);
    } catch (...) {
    }
  }
}

void NetworkFingerprints::remember(const std::string& key, MillisTime at, NetworkFingerprint fingerprint) {
  _fingerprints.insert_or_assign(key, FingerprintAt{at, std::move(fingerprint)});
}

std::optional<NetworkFingerprint> NetworkFingerprints::cached(const std::string& key) const {
  if (auto it = _fingerprints.find(key); it != _fingerprints.end()) return it->second.fp;
  return std::nullopt;
}

std::vector<std::string> NetworkFingerprints::cachedKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, at] : _fingerprints) keys.push_back(key);
  return keys;
}

std::optional<rt::SharedTask<NetworkFingerprint>> NetworkFingerprints::lookupFor(
    const std::string& key) const {
  if (auto it = _fingerprintLookups.find(key); it != _fingerprintLookups.end()) return it->second;
  return std::nullopt;
}

void NetworkFingerprints::join(const std::string& key, rt::SharedTask<NetworkFingerprint> lookup) {
  _fingerprintLookups.insert_or_assign(key, std::move(lookup));
}

}  // namespace qb::app
