#include "app/connection/evidence_digests.hpp"

#include <algorithm>
#include <chrono>

#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::app {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::chrono::seconds kCapabilitiesLimit{3};
constexpr std::chrono::seconds kDigestLimit{10};

bool isDigest(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One helper request over the link's own client; none on any failure of the
// link, the helper or the answer.
asio::awaitable<std::optional<bj::value>> ask(std::weak_ptr<HelperAutoHostLink> weak, std::string method,
                                              bj::object params, rt::LoopClock::duration limit) {
  auto link = weak.lock();
  if (!link) co_return std::nullopt;
  try {
    auto client = co_await link->client();
    co_return co_await client->call(std::move(method), std::move(params), limit);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> digestOf(std::weak_ptr<HelperAutoHostLink> weak,
                                                     std::string method, bj::object params,
                                                     std::string_view key) {
  auto answer = co_await ask(std::move(weak), std::move(method), std::move(params), kDigestLimit);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  auto text = json::readString(json::get(answer->as_object(), key));
  if (!text || !isDigest(*text)) co_return std::nullopt;
  co_return std::string(*text);
}

}  // namespace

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

std::shared_ptr<EvidenceDigests> evidenceDigestsFor(const std::shared_ptr<AutoHostLink>& link) {
  auto helperLink = std::dynamic_pointer_cast<HelperAutoHostLink>(link);
  if (!helperLink) return std::make_shared<NoEvidenceDigests>();
  std::weak_ptr<HelperAutoHostLink> weak = helperLink;
  auto available = [weak]() -> asio::awaitable<bool> {
    auto answer = co_await ask(weak, "capabilities", {}, kCapabilitiesLimit);
    co_return answer&& parseCapabilities(*answer).contains("autoEvidenceDigests");
  };
  auto route = [weak](std::string serverId, std::string route, std::string proxy) {
    bj::object params{{"serverId", serverId}, {"route", route}, {"proxy", proxy}};
    return digestOf(weak, "evidenceDigests", std::move(params), "routeDigest");
  };
  auto network = [weak](std::string networkId) {
    return digestOf(weak, "networkDigest", bj::object{{"fingerprint", networkId}}, "networkDigest");
  };
  return std::make_shared<HostEvidenceDigests>(std::move(available), std::move(route), std::move(network));
}

}  // namespace qb::app
