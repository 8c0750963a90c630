#pragma once

// The account pages' calls, as the pages see them: each starts a call and
// later hands its answer to a function on the pages' own thread. The real
// ones run the account write API and the controller's sign-in on the core
// thread; tests give scripted ones. Plain C++.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qb_core/account/account_result.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb {
class CredentialsStore;
}

namespace qb::app {

struct AccountCalls {
  template <class T>
  using Answer = std::function<void(T)>;

  std::function<void(RegistrationForm, Answer<WriteResult<Registration>>)> registerAccount;
  std::function<void(std::string identifier, Answer<WriteResult<WriteNothing>>)> recover;
  std::function<void(std::string user, std::string password, Answer<LoginResult>)> login;

  // The deletion page's calls, authenticated with the stored credentials
  // loaded on the core thread at each call (reading the secret store may
  // wait for the desktop to unlock it). None stored, a failing secret
  // store, or `open` cleared by a page that closed meanwhile: no request
  // goes out and the answer is none.
  template <class T>
  using StoredAnswer = Answer<std::optional<WriteResult<T>>>;
  using PageOpen = std::shared_ptr<const std::atomic<bool>>;
  std::function<void(bool acknowledged, std::string typedPassword, PageOpen open,
                     StoredAnswer<DeleteRequestResult>)>
      deleteRequest;
  std::function<void(PageOpen open, StoredAnswer<WriteNothing>)> deleteCancel;
};

// What the real calls run on.
struct AccountCallDeps {
  // The core thread's loop: the API, the proxy and the sign-in live there.
  boost::asio::any_io_executor core;
  std::shared_ptr<AccountWriteApi> api;
  // The manual proxy for account writes, read on the core thread at each
  // call; none when no proxy is set or its text is malformed.
  std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()> proxy;
  // The controller's sign-in, on the core thread.
  std::function<boost::asio::awaitable<LoginResult>(std::string user, std::string password)> login;
  // The stored account credentials, read on the core thread; none: the
  // deletion calls answer none.
  std::shared_ptr<CredentialsStore> credentials;
  // Queues a task to the pages' thread; a task queued to a page that is
  // gone may be dropped.
  std::function<void(std::function<void()>)> toPages;
};

// Calls over the core thread; each answer is queued back with `toPages`.
// A call that fails beyond what the API turns into values still answers:
// the write calls as unreachable, the sign-in as AccountUnreachable.
AccountCalls coreAccountCalls(AccountCallDeps deps);

}  // namespace qb::app
