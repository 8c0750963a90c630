#pragma once

// The account pages' calls as the app runs them: the write calls on the
// core thread over the container's write client and manual proxy, the
// sign-in after sign-up through the pages' actions (the controller's
// sign-in, as the login page's), every answer queued to the GUI thread.

#include <QObject>
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "app/account/write_providers.hpp"
#include "app/ui/account/account_calls.hpp"
#include "app/ui/app_actions.hpp"

namespace qb::app {

// `credentials` signs the deletion calls. `gui` lives on the GUI thread and outlives the core thread's calls;
// `actions` outlives the pages.
AccountCalls appAccountCalls(boost::asio::any_io_executor core, std::shared_ptr<AccountWriteApi> api,
                             WriteProxy proxy, AppActions& actions, QObject& gui,
                             std::shared_ptr<CredentialsStore> credentials = nullptr);

}  // namespace qb::app
