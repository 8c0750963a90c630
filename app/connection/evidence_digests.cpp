/*
 * Asks the host link for a route digest and a network digest and hands them out only as a pair, so
 * a caller gets both or none. The provider chooses once: a null link gives the implementation that
 * answers none, any other link gives three coroutine callbacks that hold it weakly. Each request
 * awaits them in a fixed order, availability, route, network, and ends at the first that has
 * nothing. The keyed digest and the install secret's reads stand apart from that path and only
 * forward to the core and the secure store.
 */
#include "app/connection/evidence_digests.hpp"

#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/engine/engine_capabilities.hpp"

namespace qb::app {

namespace asio = boost::asio;

asio::awaitable<std::optional<EvidenceDigestPair>> NoEvidenceDigests::digests(NetworkFingerprint, std::string,
                                                                              std::string, std::string) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<EvidenceDigestPair>> HostEvidenceDigests::digests(
    NetworkFingerprint fingerprint, std::string proxy, std::string route, std::string serverId) {
  if (!co_await _available()) co_return std::nullopt;
  auto routeDigest = co_await _route(std::move(serverId), std::move(route), std::move(proxy));
  if (!routeDigest) co_return std::nullopt;
  auto networkDigest = co_await _network(fingerprint.id());
  if (!networkDigest) co_return std::nullopt;
  co_return EvidenceDigestPair{std::move(*networkDigest), std::move(*routeDigest)};
}

std::shared_ptr<EvidenceDigests> evidenceDigestsProvider(const std::shared_ptr<AutoHostLink>& link) {
  if (!link) return std::make_shared<NoEvidenceDigests>();
  std::weak_ptr<AutoHostLink> weak = link;
  // Asked on every call: the answer is the link's, kept per client.
  auto available = [weak]() -> asio::awaitable<bool> {
    // The strong pointer lives in the coroutine frame, so the link outlasts the awaited answer
    // even when its owner lets go meanwhile.
    auto link = weak.lock();
    if (!link) co_return false;
    auto answer = co_await link->capabilitiesAnswer();
    // No answer counts as not available.
    co_return answer&& parseCapabilities(*answer).contains("autoEvidenceDigests");
  };
  auto route = [weak](std::string serverId, std::string route,
                      std::string proxy) -> asio::awaitable<std::optional<std::string>> {
    auto link = weak.lock();
    if (!link) co_return std::nullopt;
    co_return co_await link->routeDigest(std::move(serverId), std::move(route), std::move(proxy));
  };
  auto network = [weak](std::string networkId) -> asio::awaitable<std::optional<std::string>> {
    auto link = weak.lock();
    if (!link) co_return std::nullopt;
    co_return co_await link->networkDigest(std::move(networkId));
  };
  return std::make_shared<HostEvidenceDigests>(std::move(available), std::move(route), std::move(network));
}

std::string keyedEvidenceDigest(std::span<const std::uint8_t> secret, std::string_view text) {
  return keyedDigest(secret, kEvidenceNetworkLabel, text);
}

std::optional<std::string> SecureAutoInstallSecretStore::read() { return _store->read(kKey); }

boost::asio::awaitable<std::optional<std::string>> SecureAutoInstallSecretStore::readAsync() {
  // The base version would run the blocking read() inside the coroutine.
  co_return co_await _store->readAsync(std::string(kKey));
}

}  // namespace qb::app
