#pragma once

// The connect road's network fingerprint: a short cache keyed by the
// interface set and the way out (direct or through a proxy), and the lookups
// in flight, joined per key. It alone writes both; the road asks it for the
// fingerprint of each connect and waits for its lookups before a launch.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_deps.hpp"
#include "app/connection/fingerprint_providers.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

// The tunnel as the controller sees it when a fingerprint is asked: a
// lookup while it may be up could name the tunnel's exit.
struct FingerprintTunnel {
  bool sessionOpen = false;
  VpnState state = VpnState::disconnected;
  std::optional<NetworkFingerprint> sessionFingerprint;
};

class NetworkFingerprints {
 public:
  using Tunnel = FingerprintTunnel;
  using TunnelFn = std::function<Tunnel()>;

  // `life` is the controller's: a lookup that ends after it was torn down
  // keeps nothing.
  NetworkFingerprints(const ConnectionDeps& deps, const rt::LifeToken& life, TunnelFn tunnel)
      : _deps(deps), _life(life), _tunnel(std::move(tunnel)) {}
  NetworkFingerprints(const NetworkFingerprints&) = delete;
  NetworkFingerprints& operator=(const NetworkFingerprints&) = delete;

  // This network's fingerprint for the proxy in force: a fresh cached one,
  // the interfaces alone while the tunnel may be up, or a lookup, joined
  // with one in flight for the same key. Never fails.
  rt::SharedTask<NetworkFingerprint> fingerprint(const std::optional<ProxyConfig>& proxy);
  boost::asio::awaitable<NetworkFingerprint> fingerprintOf(std::optional<ProxyConfig> proxy);
  // The lookups in flight, waited for together at most 3 s; one that fails
  // counts as done.
  boost::asio::awaitable<void> fingerprintLookupsDone();
  // What this run of the app learned of its networks goes.
  void forget() { _fingerprints.clear(); }

  // The cache: a fingerprint kept for `key` since `at`.
  void remember(const std::string& key, MillisTime at, NetworkFingerprint fingerprint);
  std::optional<NetworkFingerprint> cached(const std::string& key) const;
  std::vector<std::string> cachedKeys() const;
  // The lookups in flight, by key.
  std::size_t lookupsInFlight() const noexcept { return _fingerprintLookups.size(); }
  std::optional<rt::SharedTask<NetworkFingerprint>> lookupFor(const std::string& key) const;
  // Takes `lookup`, started elsewhere, as the one in flight for `key`.
  void join(const std::string& key, rt::SharedTask<NetworkFingerprint> lookup);

 private:
  boost::asio::awaitable<NetworkFingerprint> _lookupFingerprint(FingerprintProviders::FingerprintFn lookup,
                                                                std::optional<ProxyConfig> proxy,
                                                                std::optional<std::string> key,
                                                                NetworkFingerprint fallback);
  MillisTime _now() const { return _deps.now(); }

  const ConnectionDeps& _deps;
  const rt::LifeToken& _life;
  TunnelFn _tunnel;
  struct FingerprintAt {
    MillisTime at;
    NetworkFingerprint fp;
  };
  std::map<std::string, FingerprintAt> _fingerprints;
  std::map<std::string, rt::SharedTask<NetworkFingerprint>> _fingerprintLookups;
};

}  // namespace qb::app
