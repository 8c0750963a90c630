#pragma once

// The keyed digests that name a network and a route in the Automatic
// evidence. The helper keeps the secret they are keyed with, so the app only
// asks for them; without a host link there are none.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/auto_host_link.hpp"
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

// The digests of a host link: none without one; the helper's link asks its
// "capabilities" (available only with "autoEvidenceDigests"),
// "evidenceDigests" and "networkDigest". A digest that is not 32 lower-case
// hex digits is none. The link is held weakly: once it is gone, so are the
// digests.
std::shared_ptr<EvidenceDigests> evidenceDigestsFor(const std::shared_ptr<AutoHostLink>& link);

}  // namespace qb::app
