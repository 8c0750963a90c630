#pragma once

// The deletion page's core side for tests: a loop on a thread of its own
// (as the app's core thread) with the HTTPS stand-in of the account service
// on it, scripted per test, the real write API in front of it, the
// credentials in a memory store, and the real core calls over them. The
// answers reach the pages through the test's own queue.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/params_view.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/account/account_calls.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {

class DeleteCore {
 public:
  using Responder = std::function<std::optional<std::string>(const qb::testing::CapturedRequest&)>;

  DeleteCore()
      : _service(_io, ca(), [this](const qb::testing::CapturedRequest& r) { return _answer(r); }),
        _credentials(std::make_shared<CredentialsStore>(_secrets)) {
    auto trusting = [pem = ca().caPem()](boost::asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
    _api = std::make_shared<HttpAccountWriteApi>(
        DeviceInfo{}, AccountWriteApiOptions{_service.origin() + "/api/app", "website", nullptr, trusting});
    _thread = std::thread([this] { _io.run(); });
  }
  ~DeleteCore() {
    _work.reset();
    _io.stop();
    _thread.join();
  }
  DeleteCore(const DeleteCore&) = delete;
  DeleteCore& operator=(const DeleteCore&) = delete;

  // Before any call: the store is read on the core thread.
  void storeCredentials(const std::string& user, const std::string& password) {
    _credentials->save(Credentials{user, password});
  }
  void clearCredentials() { _credentials->clear(); }
  // Every later read of the secret store fails.
  void failSecrets() { _secrets.failFrom(0); }
  // The service's script: an answer, or none to stay silent.
  void script(Responder respond) {
    std::lock_guard lock(_mutex);
    _respond = std::move(respond);
  }
  std::vector<qb::testing::CapturedRequest> requests() {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  AccountCalls calls(std::function<void(std::function<void()>)> toPages) {
    AccountCallDeps deps;
    deps.core = _io.get_executor();
    deps.api = _api;
    deps.proxy = [] { return std::optional<ProxyConfig>(); };
    deps.credentials = _credentials;
    deps.toPages = std::move(toPages);
    return coreAccountCalls(std::move(deps));
  }

  static std::string ok(const std::string& body) {
    return qb::testing::HttpsStandIn::answer(200, "OK", body);
  }
  static std::string refused(int status, const std::string& code) {
    return qb::testing::HttpsStandIn::answer(status, "Refused", R"({"type":"error","error":")" + code + "\"}");
  }

 private:
  static const qb::testing::TestCa& ca() {
    static const qb::testing::TestCa authority;
    return authority;
  }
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
  std::vector<qb::testing::CapturedRequest> _seen;
  qb::testing::HttpsStandIn _service;
  MemorySecureStore _secrets;
  std::shared_ptr<CredentialsStore> _credentials;
  std::shared_ptr<HttpAccountWriteApi> _api;
  std::thread _thread;
};

// A form body's field, decoded ("+" is a blank); none when it is not there
// or the body is no form.
inline std::optional<std::string> deleteFormField(const std::string& body, const std::string& name) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  try {
    for (const auto& param : boost::urls::params_view(body, options))
      if (param.key == name) return param.value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace qb::app::testing
