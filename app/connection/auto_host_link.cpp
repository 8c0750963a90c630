#include "app/connection/auto_host_link.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "helper/client/helper_vpn_engine.hpp"

namespace qb::app {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {
constexpr std::chrono::seconds kJournalCallLimit{10};
}  // namespace

asio::awaitable<std::optional<bj::value>> AutoHostLink::capabilitiesAnswer() { co_return std::nullopt; }

asio::awaitable<AutoConnectReply> AutoHostLink::connectPlan(ConnectRequest) {
  throw AutoHostLinkUnsupported("this host link carries no plans");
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
  bool disposed = false;
};

HelperAutoHostLink::ConnectFn HelperAutoHostLink::defaultConnect() {
  return [](std::optional<std::string> path) { return helper::HelperClient::connect(std::move(path)); };
}

HelperAutoHostLink::HelperAutoHostLink(ConnectFn connect) : _s(std::make_shared<State>()) {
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
  if (s->client && !s->client->isClosed()) co_return s->client;
  if (s->opening && s->opening->isCompleted()) s->opening.reset();
  if (!s->opening) {
    auto ex = co_await asio::this_coro::executor;
    s->opening = rt::SharedTask<std::shared_ptr<helper::HelperClient>>::start(ex, open(s));
  }
  auto opening = *s->opening;
  co_return co_await opening.wait();
}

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
  s->disposed = true;
  auto client = std::exchange(s->client, nullptr);
  if (!client) co_return;
  try {
    co_await client->close();
  } catch (...) {
    // The link is over either way.
  }
}

asio::awaitable<std::optional<AutoJournalPage>> HelperAutoHostLink::journal(
    std::optional<AutoJournalCursor> cursor, std::int64_t limit) {
  AutoJournalRead read{std::move(cursor), std::clamp<std::int64_t>(limit, 1, AutoJournalRead::kMaxLimit)};
  try {
    auto link = co_await client();
    co_return AutoJournalPage::fromMap(co_await link->call("autoJournal", read.toMap(), kJournalCallLimit));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::shared_ptr<AutoHostLink> autoHostLinkFor(const std::shared_ptr<VpnEngine>& engine,
                                              HelperAutoHostLink::ConnectFn connect) {
  if (std::dynamic_pointer_cast<helper::HelperVpnEngine>(engine))
    return std::make_shared<HelperAutoHostLink>(std::move(connect));
  return nullptr;
}

}  // namespace qb::app
