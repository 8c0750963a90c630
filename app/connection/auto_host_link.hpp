#pragma once

// The link to the host that runs Automatic plans. On Linux that host is the
// helper service: the link keeps a socket client of its own, apart from the
// engine's, opened on first use, and asks it for the host's capabilities,
// journal, intent and keyed digests and hands it plans.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/client/helper_client.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::app {

class AutoHostLink {
 public:
  static constexpr std::int64_t kJournalPageLimit = 100;

  virtual ~AutoHostLink() = default;

  // Every read gives none when the host cannot be asked or its answer does
  // not fit; only `connectPlan` reports a failure. The defaults are those of
  // a link that reaches no host.

  // The host's capabilities answer exactly as received (read later by the
  // capability parser and `AutoCapsV1::fromCapabilities`).
  virtual boost::asio::awaitable<std::optional<boost::json::value>> capabilitiesAnswer();
  // Hands over a request that carries a plan and reads the reply against the
  // plan's id. Throws when the request has no plan, the link fails or the
  // time runs out.
  virtual boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request);
  // The host's next journal page after the cursor.
  virtual boost::asio::awaitable<std::optional<AutoJournalPage>> journal(
      std::optional<AutoJournalCursor> cursor, std::int64_t limit = kJournalPageLimit);
  // The host's current intent and whether a plan runs under it.
  virtual boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent();
  // The host's keyed digests (32 lower-case hex digits) of a network
  // fingerprint's id, of a route and of an account.
  virtual boost::asio::awaitable<std::optional<std::string>> networkDigest(std::string fingerprintId);
  virtual boost::asio::awaitable<std::optional<std::string>> routeDigest(std::string serverId,
                                                                         std::string route = {},
                                                                         std::string proxy = {});
  virtual boost::asio::awaitable<std::optional<std::string>> accountScope(std::string username);
  // Closes what the link opened; never fails.
  virtual boost::asio::awaitable<void> dispose();
};

// The failure of a link that carries no plans.
class AutoHostLinkUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HelperAutoHostLink : public AutoHostLink {
 public:
  // Opens one client on the socket (none: the system helper's socket, which
  // must be served by root).
  using ConnectFn = std::function<boost::asio::awaitable<std::shared_ptr<helper::HelperClient>>(
      std::optional<std::string>)>;

  static constexpr std::chrono::seconds kCapabilitiesLimit{3};
  static constexpr std::chrono::seconds kConnectPlanLimit{30};
  static constexpr std::chrono::seconds kReadLimit{10};

  explicit HelperAutoHostLink(ConnectFn connect = defaultConnect());
  ~HelperAutoHostLink() override;

  // The kept client; opens one when there is none or the kept one closed,
  // and joins an opening already in progress. Fails when the helper cannot
  // be reached or the link was disposed.
  boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> client();

  // "capabilities", 3 s; asked once per client: the answer is kept with the
  // client it came on and asked again on the next one.
  boost::asio::awaitable<std::optional<boost::json::value>> capabilitiesAnswer() override;
  // "connect" with the request's map, 30 s. A request without a plan fails
  // std::invalid_argument before anything opens.
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override;
  // "autoJournal", 10 s.
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(
      std::optional<AutoJournalCursor> cursor, std::int64_t limit = kJournalPageLimit) override;
  // "autoIntent", 10 s.
  boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override;
  // "networkDigest", "evidenceDigests" and "accountScope", 10 s each.
  boost::asio::awaitable<std::optional<std::string>> networkDigest(std::string fingerprintId) override;
  boost::asio::awaitable<std::optional<std::string>> routeDigest(std::string serverId, std::string route = {},
                                                                 std::string proxy = {}) override;
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string username) override;
  // Closes the kept client (calls still waiting on it fail "closed", "closed
  // by client") and forgets it; with none, completes at once. The link opens
  // nothing afterwards.
  boost::asio::awaitable<void> dispose() override;

  bool hasClient() const noexcept;
  static ConnectFn defaultConnect();

 private:
  struct State;
  static boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> open(std::shared_ptr<State> s);
  // One request on the kept client; none on any failure of the link, the
  // helper or the time limit.
  boost::asio::awaitable<std::optional<boost::json::value>> read(std::string method,
                                                                 boost::json::object params,
                                                                 std::chrono::seconds limit);
  std::shared_ptr<State> _s;
};

// The text at `key` of a map reply when it is exactly 32 digits and
// lower-case a..f; none for anything else (upper case, another length, a
// number, a missing key, a reply that is not a map).
std::optional<std::string> digestOf(const boost::json::value& reply, std::string_view key);
// {"fingerprint": id}
boost::json::object networkDigestParams(std::string_view fingerprintId);
// {"serverId", "route", "proxy"}, in that order.
boost::json::object routeDigestParams(std::string_view proxy, std::string_view route,
                                      std::string_view serverId);

// The host link of an engine: the helper's own link for the helper engine,
// none for every other engine (the unavailable and the demo engine).
std::shared_ptr<AutoHostLink> autoHostLinkProvider(const std::shared_ptr<VpnEngine>& engine,
                                                   HelperAutoHostLink::ConnectFn connect = {});

}  // namespace qb::app
