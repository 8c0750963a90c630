#pragma once

// The link to the host that runs Automatic plans. On Linux that host is the
// helper service: the link keeps a socket client of its own, apart from the
// engine's, opened on first use. The requests it carries come with the
// Automatic plan path; here are its construction, its one client, its
// journal read and its disposal.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/client/helper_client.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::app {

class AutoHostLink {
 public:
  static constexpr std::int64_t kJournalPageLimit = 100;

  virtual ~AutoHostLink() = default;
  // The host's next journal page after the cursor; none when the host
  // cannot be asked or its answer does not fit.
  virtual boost::asio::awaitable<std::optional<AutoJournalPage>> journal(
      std::optional<AutoJournalCursor> cursor, std::int64_t limit = kJournalPageLimit) = 0;
  // Closes what the link opened; never fails.
  virtual boost::asio::awaitable<void> dispose() = 0;
};

class HelperAutoHostLink : public AutoHostLink {
 public:
  // Opens one client on the socket (none: the system helper's socket, which
  // must be served by root).
  using ConnectFn = std::function<boost::asio::awaitable<std::shared_ptr<helper::HelperClient>>(
      std::optional<std::string>)>;

  explicit HelperAutoHostLink(ConnectFn connect = defaultConnect());
  ~HelperAutoHostLink() override;

  // The kept client; opens one when there is none or the kept one closed,
  // and joins an opening already in progress. Fails when the helper cannot
  // be reached.
  boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> client();
  // Closes the kept client (calls still waiting on it fail "closed", "closed
  // by client") and forgets it; with none, completes at once.
  boost::asio::awaitable<void> dispose() override;
  // "autoJournal", 10 s.
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(
      std::optional<AutoJournalCursor> cursor, std::int64_t limit = kJournalPageLimit) override;

  bool hasClient() const noexcept;
  static ConnectFn defaultConnect();

 private:
  struct State;
  static boost::asio::awaitable<std::shared_ptr<helper::HelperClient>> open(std::shared_ptr<State> s);
  std::shared_ptr<State> _s;
};

// The host link of an engine: the helper's own link for the helper engine,
// none for every other engine (the unavailable and the demo engine).
std::shared_ptr<AutoHostLink> autoHostLinkFor(const std::shared_ptr<VpnEngine>& engine,
                                              HelperAutoHostLink::ConnectFn connect = {});

}  // namespace qb::app
