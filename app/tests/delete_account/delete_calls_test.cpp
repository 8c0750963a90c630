// The deletion calls over a core loop: without a credentials store nothing
// is asked of the API and the answer is none; a call that throws beyond
// what the write API turns into values answers unreachable, not none, so
// the page shows a network failure rather than a missing sign-in.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "app/ui/account/account_calls.hpp"
#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app {
namespace {

namespace asio = boost::asio;

class DeleteCallsThrowingApi final : public AccountWriteApi {
 public:
  int calls = 0;
  asio::awaitable<WriteResult<Registration>> registerAccount(RegistrationForm,
                                                             std::optional<ProxyConfig>) override {
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<WriteNothing>> recover(std::string, std::optional<ProxyConfig>) override {
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<DeleteRequestResult>> deleteRequest(Credentials, bool, std::string,
                                                                  std::optional<ProxyConfig>) override {
    ++calls;
    throw std::runtime_error("boom");
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<WriteNothing>> deleteCancel(Credentials, std::optional<ProxyConfig>) override {
    ++calls;
    throw std::runtime_error("boom");
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<SupportUploadReceipt>> diagnosticsUpload(Credentials, SupportUploadRequest,
                                                                       std::optional<rt::CancelToken>,
                                                                       UploadProgress,
                                                                       std::optional<ProxyConfig>) override {
    co_return WriteServerError{};
  }
};

// "none", "unreachable" or "other" for each answer, in order.
template <class T>
std::string deleteCallsAnswerKind(const std::optional<WriteResult<T>>& answer) {
  if (!answer) return "none";
  return std::holds_alternative<WriteUnreachable>(*answer) ? "unreachable" : "other";
}

TEST(DeleteCalls, NoStoreAnswersNoneAndAThrowAnswersUnreachable) {
  MemorySecureStore secrets;
  auto stored = std::make_shared<CredentialsStore>(secrets);
  stored->save(Credentials{"ana", "pw"});
  for (const bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "with a store" : "without a store");
    asio::io_context core;
    auto api = std::make_shared<DeleteCallsThrowingApi>();
    std::vector<std::function<void()>> queued;
    AccountCallDeps deps;
    deps.core = core.get_executor();
    deps.api = api;
    deps.credentials = withStore ? stored : nullptr;
    deps.toPages = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    AccountCalls calls = coreAccountCalls(std::move(deps));
    std::vector<std::string> answers;
    calls.deleteRequest(true, "typed", [&](std::optional<WriteResult<DeleteRequestResult>> a) {
      answers.push_back(deleteCallsAnswerKind(a));
    });
    calls.deleteCancel(
        [&](std::optional<WriteResult<WriteNothing>> a) { answers.push_back(deleteCallsAnswerKind(a)); });
    core.run();
    EXPECT_TRUE(answers.empty());  // nothing reached the pages on the core thread
    for (auto& task : queued) task();
    const std::string expected = withStore ? "unreachable" : "none";
    EXPECT_EQ(answers, (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(api->calls, withStore ? 2 : 0);
  }
}

}  // namespace
}  // namespace qb::app
