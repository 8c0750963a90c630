// What sign-in (SignIn) and the account checks (AccountChecks) ask of the
// controller: the end of the user's session at sign-out, the account kept,
// the server directory kept in step with the revision the account service
// announces.

#include <chrono>
#include <exception>
#include <functional>
#include <variant>

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SignIn::Hooks ConnectionController::_signInHooks() {
  SignIn::Hooks hooks;
  hooks.endSession = [this] {
    // What belongs to the user's session.
    _slot.endBy(SessionStop::logout());
    _slot.clearIntent();
    _planPath.forgetUserTestReconnect();
    _ends.clearUserTestView();
    // Nothing started for this user may act any more.
    _slot.retire();
    _accounts.cancelCheck();
    _retries.cancelAll();
    _ends.endAutomaticAndRestricted();
  };
  hooks.proxyFailed = [this](ProxyCheck check) { _road._proxyFailed(check); };
  hooks.keepSpeedPolicy = [this](const AccountInfo& account, const std::string& user) {
    _planPath.keepSpeedPolicy(account, user);
  };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return _refreshAccount(std::move(proxy));
  };
  hooks.disconnectFor = [this](SessionStop endedBy) { return _disconnectFor(std::move(endedBy)); };
  hooks.clearIntent = [this] { _slot.clearIntent(); };
  hooks.resumeHeldBlock = [this] { _ends.resumeHeldBlock(_display.status()); };
  return hooks;
}

// ---- account checks -----------------------------------------------------------

asio::awaitable<bool> ConnectionController::refreshAccount() {
  std::optional<ProxyConfig> proxy = co_await _proxy();
  co_return co_await _refreshAccount(std::move(proxy));
}

asio::awaitable<bool> ConnectionController::_refreshAccount(std::optional<ProxyConfig> proxy) {
  return _accounts.refreshAccount(std::move(proxy));
}

asio::awaitable<bool> ConnectionController::checkAccount() { return _accounts.checkAccount(); }

// ---- the server directory -------------------------------------------------------

rt::SharedTask<bool> ConnectionController::_maybeFetchDirectory(AccountInfo account, Credentials credentials,
                                                                std::optional<ProxyConfig> proxy) {
  return _directories.maybeFetchDirectory(std::move(account), std::move(credentials), std::move(proxy));
}

}  // namespace qb::app
