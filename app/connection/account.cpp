// What sign-in (SignIn) asks of the controller: the end of the user's
// session at sign-out, the proxy's failure, the speed policy kept, the
// account checks and the disconnect it hands over.

#include <chrono>
#include <exception>
#include <functional>
#include <variant>

#include "app/connection/controller_parts.hpp"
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
  hooks.proxyFailed = [this](ProxyCheck check) { _road.proxyFailed(check); };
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

}  // namespace qb::app
