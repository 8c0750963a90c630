#pragma once

// What the controller's network fingerprint reads: the set of the host's
// real network interfaces (the cache key of a fingerprint) and the full
// fingerprint with its public-address lookup. Both are fields of
// ConnectionDeps, so that a test gives its own; the app gives the host's.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

struct FingerprintProviders {
  using InterfaceSetFn = std::function<boost::asio::awaitable<std::string>()>;
  using FingerprintFn = std::function<boost::asio::awaitable<NetworkFingerprint>(std::optional<ProxyConfig>)>;
  // The active interfaces without tunnel, loopback and virtual ones, sorted
  // and joined with ","; throws when the set cannot be read.
  InterfaceSetFn interfaceSet;
  // The fingerprint with a public-address lookup through the proxy (direct
  // without); the lookup is bounded by 1.5 s.
  FingerprintFn fingerprint;
};

using InterfaceNamesFn = std::function<boost::asio::awaitable<std::vector<std::string>>()>;
using PublicIpFn =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::optional<ProxyConfig>)>;

// The providers over a listing of interface names and an address lookup.
FingerprintProviders fingerprintProvidersOver(InterfaceNamesFn names, PublicIpFn publicIp);
// The host's: its interfaces (`activeInterfaceNames`) and the trace lookup
// (`lookupPublicIp`) with clients from `factory`.
FingerprintProviders hostFingerprintProviders(HttpClientFactory factory = defaultHttpClient);

// The fingerprint from the interface set alone: the transport of its names
// (unknown for none or an empty set), no public prefix.
NetworkFingerprint fingerprintWithoutLookup(const std::optional<std::string>& interfaceSet,
                                            const std::optional<ProxyConfig>& proxy);
// While the tunnel may be up: the cached fingerprint when connected and it
// is the session's own, else the one without a lookup.
NetworkFingerprint fingerprintWhileTunnelUp(const std::optional<NetworkFingerprint>& cached, VpnState state,
                                            const std::optional<std::string>& interfaceSet,
                                            const std::optional<ProxyConfig>& proxy,
                                            const std::optional<NetworkFingerprint>& sessionFingerprint);

}  // namespace qb::app
