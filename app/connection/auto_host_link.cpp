/*
 * Asks the helper service over one lazily opened client and turns its replies into typed answers.
 * Each request goes through client(), which reuses the live client, joins an opening in progress
 * or starts one. The reads turn a failed call into none, while connectPlan() lets the failure
 * through to its caller. The state sits in a shared block that a running open() holds too, so an
 * opening that outlasts the link still finds the disposed flag and closes what it opened. The base
 * class holds the answers of a link without a host.
 */
#include "app/connection/auto_host_link.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "helper/client/helper_vpn_engine.hpp"

namespace qb::app {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<std::optional<bj::value>> AutoHostLink::capabilitiesAnswer() { co_return std::nullopt; }

asio::awaitable<AutoConnectReply> AutoHostLink::connectPlan(ConnectRequest) {
  throw AutoHostLinkUnsupported("this host link carries no plans");
  // Never reached, but the co_return makes this a coroutine, so the exception surfaces when the
  // call is awaited and not when it is made.
  co_return AutoNotUnderstood{};
}

asio::awaitable<std::optional<AutoJournalPage>> AutoHostLink::journal(std::optional<AutoJournalCursor>,
                                                                      std::int64_t) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<AutoHostIntent>> AutoHostLink::currentIntent() { co_return std::nullopt; }

asio::awaitable<std::optional<std::string>> AutoHostLink::networkDigest(std::string) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> AutoHostLink::routeDigest(std::string, std::string, std::string) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> AutoHostLink::accountScope(std::string) {
  co_return std::nullopt;
}

asio::awaitable<void> AutoHostLink::dispose() { co_return; }

struct HelperAutoHostLink::State {
  ConnectFn connect;
  std::shared_ptr<helper::HelperClient> client;
  std::optional<rt::SharedTask<std::shared_ptr<helper::HelperClient>>> opening;
  // The last capabilities answer and the client it came on; held weakly, so
  // a later client at the same address is never taken for it.
  std::optional<bj::value> capabilities;
  std::weak_ptr<helper::HelperClient> capabilitiesClient;
  bool disposed = false;
};

HelperAutoHostLink::ConnectFn HelperAutoHostLink::defaultConnect() {
  return [](std::optional<std::string> path) { return helper::HelperClient::connect(std::move(path)); };
}

HelperAutoHostLink::HelperAutoHostLink(ConnectFn connect) : _s(std::make_shared<State>()) {
  // An empty function, such as the one autoHostLinkProvider() passes on by default, falls back to
  // the real connect.
  _s->connect = connect ? std::move(connect) : defaultConnect();
}

HelperAutoHostLink::~HelperAutoHostLink() {
  // The client's own destructor ends its link.
  _s->disposed = true;
  _s->client.reset();
}

bool HelperAutoHostLink::hasClient() const noexcept { return _s->client != nullptr; }

asio::awaitable<std::shared_ptr<helper::HelperClient>> HelperAutoHostLink::client() {
  auto s = _s;
  if (s->disposed) throw helper::IpcError("closed", "closed by client");
  if (s->client && !s->client->isClosed()) co_return s->client;
  // A finished opening is of no more use here: it failed, or its client has closed since. Left in
  // place, it would give every later caller that same old result instead of a new try.
  if (s->opening && s->opening->isCompleted()) s->opening.reset();
  if (!s->opening) {
    auto ex = co_await asio::this_coro::executor;
    s->opening = rt::SharedTask<std::shared_ptr<helper::HelperClient>>::start(ex, open(s));
  }
  // A copy of its own, because another caller may reset or replace the shared one while this one
  // waits.
  auto opening = *s->opening;
  co_return co_await opening.wait();
}

// Static and given the state itself, so it never touches the link, which may be destroyed while
// the connect is pending.
asio::awaitable<std::shared_ptr<helper::HelperClient>> HelperAutoHostLink::open(std::shared_ptr<State> s) {
  auto client = co_await s->connect(std::nullopt);
  if (s->disposed) {
    // Disposed while the socket was opening: nobody may use this client.
    co_await client->close();
    throw helper::IpcError("closed", "closed by client");
  }
  s->client = client;
  co_return client;
}

asio::awaitable<void> HelperAutoHostLink::dispose() {
  auto s = _s;
  // The flag goes first, so an opening that finishes during the close below cannot store a new
  // client.
  s->disposed = true;
  s->capabilities.reset();
  // Taken out before the wait: a second dispose() finds none and returns, and the client is not
  // closed twice.
  auto client = std::exchange(s->client, nullptr);
  if (!client) co_return;
  try {
    co_await client->close();
  } catch (...) {
    // The link is over either way.
  }
}

asio::awaitable<std::optional<bj::value>> HelperAutoHostLink::read(std::string method, bj::object params,
                                                                   std::chrono::seconds limit) {
  try {
    auto link = co_await client();
    co_return co_await link->call(std::move(method), std::move(params), limit);
  } catch (const std::exception&) {
    // Also reached when the link was disposed, since client() then throws; callers cannot tell
    // that from a time limit.
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<bj::value>> HelperAutoHostLink::capabilitiesAnswer() {
  auto s = _s;
  try {
    auto link = co_await client();
    // When the earlier client is gone, lock() gives null, which does not equal the live link, so
    // the host is asked again. A failed call stores nothing and the next ask tries anew.
    if (s->capabilities && s->capabilitiesClient.lock() == link) co_return *s->capabilities;
    auto answer = co_await link->call("capabilities", {}, kCapabilitiesLimit);
    // Two asks that overlap on a new client both land here; the later wins.
    s->capabilities = answer;
    s->capabilitiesClient = link;
    co_return answer;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<AutoConnectReply> HelperAutoHostLink::connectPlan(ConnectRequest request) {
  if (!request.autoPlan) throw std::invalid_argument("connectPlan needs a request with a plan");
  const std::string planId = request.autoPlan->planId;
  // Outside any try, unlike read(): a link failure or a timeout has to reach the caller, who must
  // not take it for a reply.
  auto link = co_await client();
  auto reply = co_await link->call("connect", request.toMap(), kConnectPlanLimit);
  co_return AutoConnectReply::parse(reply, planId);
}

asio::awaitable<std::optional<AutoJournalPage>> HelperAutoHostLink::journal(
    std::optional<AutoJournalCursor> cursor, std::int64_t limit) {
  // Keeps the page size in 1..kMaxLimit: 0 or a negative limit asks for one entry, and a larger
  // one for the maximum.
  AutoJournalRead params{std::move(cursor), std::clamp<std::int64_t>(limit, 1, AutoJournalRead::kMaxLimit)};
  auto reply = co_await read("autoJournal", params.toMap(), kReadLimit);
  if (!reply) co_return std::nullopt;
  co_return AutoJournalPage::fromMap(*reply);
}

asio::awaitable<std::optional<AutoHostIntent>> HelperAutoHostLink::currentIntent() {
  auto reply = co_await read("autoIntent", {}, kReadLimit);
  if (!reply) co_return std::nullopt;
  co_return AutoHostIntent::fromMap(*reply);
}

asio::awaitable<std::optional<std::string>> HelperAutoHostLink::networkDigest(std::string fingerprintId) {
  auto reply = co_await read("networkDigest", networkDigestParams(fingerprintId), kReadLimit);
  if (!reply) co_return std::nullopt;
  co_return digestOf(*reply, "networkDigest");
}

asio::awaitable<std::optional<std::string>> HelperAutoHostLink::routeDigest(std::string serverId,
                                                                            std::string route,
                                                                            std::string proxy) {
  // routeDigestParams() takes these in the reverse order of this method. All three are strings, so
  // a swap would compile and ask for the digest of another route.
  auto reply = co_await read("evidenceDigests", routeDigestParams(proxy, route, serverId), kReadLimit);
  if (!reply) co_return std::nullopt;
  co_return digestOf(*reply, "routeDigest");
}

asio::awaitable<std::optional<std::string>> HelperAutoHostLink::accountScope(std::string username) {
  bj::object params;
  params["username"] = username;
  auto reply = co_await read("accountScope", std::move(params), kReadLimit);
  if (!reply) co_return std::nullopt;
  co_return AutoScopeReply::parse(*reply);
}

std::optional<std::string> digestOf(const bj::value& reply, std::string_view key) {
  const auto* map = reply.if_object();
  if (!map) return std::nullopt;
  // contains() comes first because at() throws on a missing key; if_string() then gives null for a
  // value of another type.
  const auto* text = map->contains(key) ? map->at(key).if_string() : nullptr;
  // The length counts characters, so 32 hex digits stand for 16 bytes. A text of 31 digits fails
  // here, and one of 32 with a single 'A' fails the check below.
  if (!text || text->size() != 32) return std::nullopt;
  const bool hex = std::all_of(text->begin(), text->end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  return std::string(*text);
}

bj::object networkDigestParams(std::string_view fingerprintId) {
  bj::object params;
  params["fingerprint"] = fingerprintId;
  return params;
}

bj::object routeDigestParams(std::string_view proxy, std::string_view route, std::string_view serverId) {
  // The object keeps insertion order, so these lines fix the order in which the keys are sent.
  bj::object params;
  params["serverId"] = serverId;
  params["route"] = route;
  params["proxy"] = proxy;
  return params;
}

std::shared_ptr<AutoHostLink> autoHostLinkProvider(const std::shared_ptr<VpnEngine>& engine,
                                                   HelperAutoHostLink::ConnectFn connect) {
  // The cast tests the engine's actual type and gives null for a null engine too, so that case
  // also ends with no link. The engine itself is not kept: the new link opens its own client.
  if (std::dynamic_pointer_cast<helper::HelperVpnEngine>(engine))
    return std::make_shared<HelperAutoHostLink>(std::move(connect));
  return nullptr;
}

}  // namespace qb::app
