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

SignIn::Hooks ConnectionController::Parts::signInHooks() {
  SignIn::Hooks hooks;
  hooks.endSession = [this] {
    // What belongs to the user's session.
    slot.endBy(SessionStop::logout());
    slot.clearIntent();
    planPath.forgetUserTestReconnect();
    ends.clearUserTestView();
    // Nothing started for this user may act any more.
    slot.retire();
    accounts.cancelCheck();
    retries.cancelAll();
    ends.endAutomaticAndRestricted();
  };
  hooks.proxyFailed = [this](ProxyCheck check) { road.proxyFailed(check); };
  hooks.keepSpeedPolicy = [this](const AccountInfo& account, const std::string& user) {
    planPath.keepSpeedPolicy(account, user);
  };
  hooks.refreshAccount = [this](std::optional<ProxyConfig> proxy) {
    return accounts.refreshAccount(std::move(proxy));
  };
  hooks.disconnectFor = [this](SessionStop endedBy) { return sequence.disconnectFor(std::move(endedBy)); };
  hooks.clearIntent = [this] { slot.clearIntent(); };
  hooks.resumeHeldBlock = [this] { ends.resumeHeldBlock(display.status()); };
  return hooks;
}

}  // namespace qb::app
