/*
 * Assembles the account pages' call table: coreAccountCalls supplies the set from the dependencies
 * gathered here, then its login entry is replaced by one that goes through AppActions. Everything
 * goes into `deps` before it is moved on, since nothing is added to it afterwards.
 */
#include "app/ui/account/app_account_calls.hpp"

#include <utility>

#include "app/ui/account/account_widgets.hpp"

namespace qb::app {

AccountCalls appAccountCalls(boost::asio::any_io_executor core, std::shared_ptr<AccountWriteApi> api,
                             WriteProxy proxy, AppActions& actions, QObject& gui,
                             std::shared_ptr<CredentialsStore> credentials) {
  AccountCallDeps deps;
  deps.core = std::move(core);
  deps.api = std::move(api);
  deps.proxy = std::move(proxy);
  deps.credentials = std::move(credentials);
  deps.toPages = queuedTo(&gui);
  AccountCalls calls = coreAccountCalls(std::move(deps));
  // `actions` is held by reference, so it must still exist whenever login runs. The answer passes
  // on just the LoginResult; the proxy facts are dropped.
  calls.login = [&actions](std::string user, std::string password, AccountCalls::Answer<LoginResult> answer) {
    actions.login(std::move(user), std::move(password), [answer = std::move(answer)](LoginAnswer&& signedIn) {
      answer(std::move(signedIn.result));
    });
  };
  return calls;
}

}  // namespace qb::app
