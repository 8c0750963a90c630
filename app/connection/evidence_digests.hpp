#pragma once

// The keyed digests that name a network and a route in the Automatic
// evidence. The helper keeps the secret they are keyed with, so the app only
// asks for them; without a host link there are none.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection/auto_host_link.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb::app {

struct EvidenceDigestPair {
  std::string networkDigest;
  std::string routeDigest;
  bool operator==(const EvidenceDigestPair&) const = default;
};

class EvidenceDigests {
 public:
  virtual ~EvidenceDigests() = default;
  // The digests of the network and of the route to the server; none when
  // they are not available or either one is missing.
  virtual boost::asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint fingerprint,
                                                                            std::string proxy,
                                                                            std::string route,
                                                                            std::string serverId) = 0;
};

class NoEvidenceDigests : public EvidenceDigests {
 public:
  boost::asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint, std::string,
                                                                    std::string, std::string) override;
};

class HostEvidenceDigests : public EvidenceDigests {
 public:
  using AvailableFn = std::function<boost::asio::awaitable<bool>()>;
  using RouteDigestFn = std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string serverId, std::string route, std::string proxy)>;
  using NetworkDigestFn =
      std::function<boost::asio::awaitable<std::optional<std::string>>(std::string networkId)>;

  HostEvidenceDigests(AvailableFn available, RouteDigestFn route, NetworkDigestFn network)
      : _available(std::move(available)), _route(std::move(route)), _network(std::move(network)) {}

  boost::asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint fingerprint,
                                                                    std::string proxy, std::string route,
                                                                    std::string serverId) override;

 private:
  AvailableFn _available;
  RouteDigestFn _route;
  NetworkDigestFn _network;
};

// The digests of a host link: none without one; otherwise the link's
// "routeDigest" and "networkDigest", available only while the link's
// capabilities answer names "autoEvidenceDigests" (checked on every call).
// The link is held weakly: once it is gone, so are the digests.
std::shared_ptr<EvidenceDigests> evidenceDigestsProvider(const std::shared_ptr<AutoHostLink>& link);

// The keyed digests of evidence, by the same rule as the helper's: the
// network digest of a fingerprint id here, the route digest
// (`evidenceRouteDigest`) and the account scope (`accountScope`) in the
// core. Each throws std::invalid_argument for a secret under 16 bytes.
std::string keyedEvidenceDigest(std::span<const std::uint8_t> secret, std::string_view text);

// The slot of an install secret of the app's own. On Linux the helper keeps
// the secret and nothing writes this slot; the support upload reads it only
// to scrub its value from a package.
class AutoInstallSecretStore {
 public:
  virtual ~AutoInstallSecretStore() = default;
  // The stored text, none when there is none; the store's errors pass.
  virtual std::optional<std::string> read() = 0;
  // The same on the app's loop, which keeps running meanwhile.
  virtual boost::asio::awaitable<std::optional<std::string>> readAsync() { co_return read(); }
};

// The slot in the desktop's secret store, beside the credentials, under
// "autoInstallSecret".
class SecureAutoInstallSecretStore : public AutoInstallSecretStore {
 public:
  static constexpr std::string_view kKey = "autoInstallSecret";
  explicit SecureAutoInstallSecretStore(std::shared_ptr<SecureStore> store) : _store(std::move(store)) {}
  std::optional<std::string> read() override;
  boost::asio::awaitable<std::optional<std::string>> readAsync() override;

 private:
  std::shared_ptr<SecureStore> _store;
};

}  // namespace qb::app
