/*
 * Builds the account pages' calls as coroutines on the core executor, with the answers sent back
 * through toPages. Each function in AccountCalls wraps its work in an operation and gives it to
 * runOnCore, which awaits it, replaces an exception with a failure value and queues the answer.
 * The write calls read the proxy first; the two deletion calls load the credentials before that
 * and stop without a request when there are none. All of them share one AccountCallDeps, which a
 * running call keeps alive even if the AccountCalls object is gone.
 */
#include "app/ui/account/account_calls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "app/ui/account/account_support.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

WriteUnreachable failedCall() { return WriteUnreachable{AccountFailure{FailureKind::other, "call failed"}}; }

// None without a store, or once the page that asked has closed.
asio::awaitable<std::optional<Credentials>> accountCallCredentials(std::shared_ptr<AccountCallDeps> deps,
                                                                   AccountCalls::PageOpen open) {
  // A null `open` means that the caller gave no flag, and counts as still open.
  if (!deps->credentials || (open && !*open)) co_return std::nullopt;
  auto credentials = co_await loadCredentialsAsync(*deps->credentials);
  // Loading can suspend for a long time, so the flag is read again: a page that closed during the
  // wait must not have its request sent.
  if (open && !*open) co_return std::nullopt;
  co_return credentials;
}

// Read before the awaited call, never in a conditional expression among its
// arguments (GCC 12 called the proxy function even when it was empty).
asio::awaitable<std::optional<ProxyConfig>> accountCallProxy(std::shared_ptr<AccountCallDeps> deps) {
  // An empty std::function throws when called, so a missing proxy function is answered here as no
  // proxy.
  if (!deps->proxy) co_return std::nullopt;
  co_return co_await deps->proxy();
}

// Runs `op` on the core thread and queues its value (or `onError`'s) to the
// pages.
template <class T, class Op>
void runOnCore(const std::shared_ptr<AccountCallDeps>& deps, Op op, std::function<T()> onError,
               AccountCalls::Answer<T> answer) {
  // The spawned lambda owns `op`, and with it the operation's captures, so they outlive every
  // suspension inside it.
  asio::co_spawn(
      deps->core,
      [deps, op = std::move(op), onError = std::move(onError),
       answer = std::move(answer)]() mutable -> asio::awaitable<void> {
        // The optional lets T go without a default constructor; one of the two branches below
        // fills it before it is read. For the deletion calls T is itself an optional, and an empty
        // inner one is a proper answer.
        std::optional<T> value;
        try {
          value.emplace(co_await op());
        } catch (const std::exception&) {
          // The catch also covers exceptions thrown by the proxy read or the credential load
          // inside `op`, not just by the API call.
          value.emplace(onError());
        }
        // The page's function runs inside the queued task, not on the core thread. The task moves
        // its value out, so it is good for one run only.
        deps->toPages(
            [answer = std::move(answer), v = std::move(*value)]() mutable { answer(std::move(v)); });
      },
      asio::detached);
}

}  // namespace

AccountCalls coreAccountCalls(AccountCallDeps depsIn) {
  auto deps = std::make_shared<AccountCallDeps>(std::move(depsIn));
  AccountCalls calls;
  calls.registerAccount = [deps](RegistrationForm form,
                                 AccountCalls::Answer<WriteResult<Registration>> answer) {
    runOnCore<WriteResult<Registration>>(
        deps,
        [deps, form = std::move(form)]() mutable -> asio::awaitable<WriteResult<Registration>> {
          // Awaited into a local first, for the reason given at accountCallProxy.
          auto proxy = co_await accountCallProxy(deps);
          co_return co_await deps->api->registerAccount(std::move(form), std::move(proxy));
        },
        [] { return WriteResult<Registration>(failedCall()); }, std::move(answer));
  };
  calls.recover = [deps](std::string identifier, AccountCalls::Answer<WriteResult<WriteNothing>> answer) {
    runOnCore<WriteResult<WriteNothing>>(
        deps,
        [deps, identifier = std::move(identifier)]() mutable -> asio::awaitable<WriteResult<WriteNothing>> {
          auto proxy = co_await accountCallProxy(deps);
          co_return co_await deps->api->recover(std::move(identifier), std::move(proxy));
        },
        [] { return WriteResult<WriteNothing>(failedCall()); }, std::move(answer));
  };
  calls.login = [deps](std::string user, std::string password, AccountCalls::Answer<LoginResult> answer) {
    runOnCore<LoginResult>(
        deps,
        [deps, user = std::move(user), password = std::move(password)]() mutable {
          // This lambda is no coroutine itself: it passes on the sign-in's awaitable, which
          // runOnCore awaits inside its try.
          return deps->login(std::move(user), std::move(password));
        },
        [] {
          return LoginResult(AccountUnreachable{AccountFailure{FailureKind::other, "call failed"}});
        },
        std::move(answer));
  };
  calls.deleteRequest = [deps](bool acknowledged, std::string typedPassword, AccountCalls::PageOpen open,
                               AccountCalls::StoredAnswer<DeleteRequestResult> answer) {
    using Stored = std::optional<WriteResult<DeleteRequestResult>>;
    // The page can tell two outcomes apart: an empty Stored means no request was made, while an
    // exception gives a filled one holding WriteUnreachable.
    runOnCore<Stored>(
        deps,
        [deps, acknowledged, typedPassword = std::move(typedPassword),
         open = std::move(open)]() mutable -> asio::awaitable<Stored> {
          auto credentials = co_await accountCallCredentials(deps, open);
          if (!credentials) co_return std::nullopt;
          auto proxy = co_await accountCallProxy(deps);
          co_return co_await deps->api->deleteRequest(std::move(*credentials), acknowledged,
                                                      std::move(typedPassword), std::move(proxy));
        },
        [] { return Stored(failedCall()); }, std::move(answer));
  };
  calls.deleteCancel = [deps](AccountCalls::PageOpen open, AccountCalls::StoredAnswer<WriteNothing> answer) {
    using Stored = std::optional<WriteResult<WriteNothing>>;
    runOnCore<Stored>(
        deps,
        [deps, open = std::move(open)]() -> asio::awaitable<Stored> {
          // Credentials are loaded anew for each call, so a cancel uses what is stored now, not
          // what the earlier request used.
          auto credentials = co_await accountCallCredentials(deps, open);
          if (!credentials) co_return std::nullopt;
          auto proxy = co_await accountCallProxy(deps);
          co_return co_await deps->api->deleteCancel(std::move(*credentials), std::move(proxy));
        },
        [] { return Stored(failedCall()); }, std::move(answer));
  };
  return calls;
}

}  // namespace qb::app
