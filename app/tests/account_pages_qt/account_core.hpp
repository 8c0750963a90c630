#pragma once

// The account pages' core side for tests: a loop on a thread of its own (as
// the app's core thread), the HTTPS stand-in of the account service on it,
// scripted per test, the real write API and sign-in client in front of it,
// and the stored credentials in a memory store.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/account/account_calls.hpp"
#include "app/ui/account/account_widgets.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {

inline const qb::testing::TestCa& accountCa() {
  static const qb::testing::TestCa ca;
  return ca;
}

class AccountCore {
 public:
  using Responder = std::function<std::optional<std::string>(const qb::testing::CapturedRequest&)>;

  AccountCore()
      : _service(_io, accountCa(), [this](const qb::testing::CapturedRequest& r) { return _answer(r); }),
        _credentials(std::make_shared<CredentialsStore>(_secrets)) {
    const std::string origin = _service.origin();
    auto trusting = [pem = accountCa().caPem()](boost::asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
    _writeApi = std::make_shared<HttpAccountWriteApi>(
        DeviceInfo{}, AccountWriteApiOptions{origin + "/api/app", "website", nullptr, trusting});
    _accountApi = std::make_shared<AccountApi>(DeviceInfo{}, AccountApiOptions{origin, trusting});
    _thread = std::thread([this] { _io.run(); });
  }
  ~AccountCore() {
    _work.reset();
    _io.stop();
    _thread.join();
  }

  // Read by the deletion calls on the core thread: set them before a call.
  void storeCredentials(const std::string& user, const std::string& password) {
    _credentials->save(Credentials{user, password});
  }
  void clearCredentials() { _credentials->clear(); }
  // Every later read of the secret store fails.
  void failSecrets() { _secrets.failFrom(0); }
  // The service's script: a path's answer, or none to stay silent.
  void script(Responder respond) {
    std::lock_guard lock(_mutex);
    _respond = std::move(respond);
  }
  // The sign-in as the controller would answer it when busy with another.
  void signInBusy() {
    std::lock_guard lock(_mutex);
    _busy = true;
  }
  std::vector<qb::testing::CapturedRequest> requests() {
    std::lock_guard lock(_mutex);
    return _seen;
  }

  AccountCalls calls(QObject* pages) { return calls(queuedTo(pages)); }
  // The answers through the test's own queue.
  AccountCalls calls(std::function<void(std::function<void()>)> toPages) {
    AccountCallDeps deps;
    deps.core = _io.get_executor();
    deps.api = _writeApi;
    deps.proxy = []() -> boost::asio::awaitable<std::optional<ProxyConfig>> { co_return std::nullopt; };
    deps.login = [this](std::string user, std::string password) -> boost::asio::awaitable<LoginResult> {
      bool busy;
      {
        std::lock_guard lock(_mutex);
        busy = _busy;
      }
      if (busy) co_return AccountUnreachable{AccountFailure{FailureKind::other, "busy"}};
      co_return co_await _accountApi->login(std::move(user), std::move(password));
    };
    deps.credentials = _credentials;
    deps.toPages = std::move(toPages);
    return coreAccountCalls(std::move(deps));
  }

 private:
  std::optional<std::string> _answer(const qb::testing::CapturedRequest& request) {
    std::lock_guard lock(_mutex);
    _seen.push_back(request);
    if (!_respond) return qb::testing::HttpsStandIn::answer(404, "Not Found", "{}");
    return _respond(request);
  }

  boost::asio::io_context _io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work{
      _io.get_executor()};
  std::mutex _mutex;
  Responder _respond;
  bool _busy = false;
  std::vector<qb::testing::CapturedRequest> _seen;
  qb::testing::HttpsStandIn _service;
  MemorySecureStore _secrets;
  std::shared_ptr<CredentialsStore> _credentials;
  std::shared_ptr<HttpAccountWriteApi> _writeApi;
  std::shared_ptr<AccountApi> _accountApi;
  std::thread _thread;
};

// A form body's field, URL-decoded; none when it is not there.
std::optional<std::string> formField(const std::string& body, const std::string& name);

}  // namespace qb::app::testing
