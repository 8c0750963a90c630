#pragma once

// What several commands share: the helper link closed on every path, the
// user a status belongs to, and the refresh of the client's session mark.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/shell/command.hpp"
#include "cli/shell/engine_link.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::cli {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

Millis nowMs(const CliDeps& deps);

// QB_USER when set, else the stored user name; none on any keyring failure.
std::optional<std::string> knownUser(CliDeps& deps);

// Refreshes "seenAtMs" of the mark only when it was written for this very
// session (same connected-since) of this account.
void markSession(CliDeps& deps, const VpnStatus& status, const std::optional<std::string>& user);

// markSession with knownUser, which may run secret-tool: the user is looked
// up only for a status that could refresh a mark (connected, with a
// connected-since, a mark on disk), and then once for this marker's life.
class SessionMarker {
 public:
  explicit SessionMarker(CliDeps& deps) : _deps(deps) {}
  void mark(const VpnStatus& status);

 private:
  CliDeps& _deps;
  std::optional<std::optional<std::string>> _user;
};

// Runs `body` over an open link and closes the link afterwards, also when
// the body fails (its failure then goes on).
template <class Body>
boost::asio::awaitable<int> withLink(std::shared_ptr<helper::HelperClient> client, Body body) {
  std::exception_ptr failure;
  int code = 0;
  try {
    code = co_await body(*client);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await client->close();
  } catch (const std::exception&) {
    // The link is gone either way.
  }
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

}  // namespace qb::cli
